# Values out of range are refused with a reply naming them, never cut into
# another value that is then kept and saved: ports, prefix lengths, server
# addresses and the numbers the command grammar bounds. In a network
# namespace of the test's own, since a route that is accepted asks the shell
# for a host route.
source "$(dirname "$0")/common.bash"

in_own_netns

# view | command | the exact reply | a text "show this" must then lack
CASES=(
    'ovlyc-view|public-service tcp ssh1 10.0.0.5:99999|target port error\r\n Port 99999 is out of range 1-65535.\r\n|public-service tcp'
    'ovlyc-view|public-service udp dns1 10.0.0.5:65536|target port error\r\n Port 65536 is out of range 1-65535.\r\n|public-service udp'
    'ovlyc-view|route 10.9.0.0/33 203.0.113.9| Prefix length 33 is out of range 0-32.\r\n|route'
    'ovlyc-view|eip network 10.9.0.0/99| Prefix length 99 is out of range 0-32.\r\n|eip'
    'ovlyc-view|regserver address 999.1.1.1| 999.1.1.1 is not an IPv4 address: 999 is out of range 0-255.\r\n|regserver'
    'ovlyc-view|freeserver address 1.2.3| 1.2.3 is not an IPv4 address.\r\n|freeserver'
    'ovlyc-view|regserver address a;b| a;b is not a host name or an IPv4 address.\r\n|regserver'
    'ovlyc-view|server port 70000| Value 70000 is out of range 1-65535.\r\n|server port'
    'ovlyc-view|local port 65536| Value 65536 is out of range 0-65535.\r\n|local port'
    'ovlyc-view|hostname abcdefghijklmnop| Value abcdefghijklmnop is too long: 16 characters, at most 15.\r\n|abcdefghijklmnop'
    'port-mapping-view|rule tcp:99999 rs 127.0.0.1 22|Rule parse failed\r\n Port 99999 is out of range 1-65535.\r\n|rule'
    'port-mapping-view|rule tcp:80 rs 127.0.0.1 70000| Value 70000 is out of range 1-65535.\r\n|rule'
    'sys-view|ulimit file 2147483648| Value 2147483648 is out of range 1-2147483647.\r\n|ulimit'
)
for c in "${CASES[@]}"; do
    IFS='|' read -r view cmd want absent <<<"$c"
    console "config-view\n$view\n$cmd\nshow this\n"
    # A failed lookup of the built-in server name may print between replies.
    perl -0pi -e 's/Can\x27t resolve server ip[^\r]*\r\n//g' "$SCRATCH/out"
    expect_has "$view>$want$view>"
    # What follows the reply is "show this": the value was not kept.
    w=$(printf '%b' "$view>$want$view>"; printf x)
    got=$(cat "$SCRATCH/out"; printf x)
    rest=${got%x}
    rest=${rest#*"${w%x}"}
    [[ "$rest" == *"$absent"* ]] && fail "$cmd: kept: $rest"
done
exit 0
