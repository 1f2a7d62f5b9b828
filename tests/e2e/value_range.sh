# Values out of range are refused with a reply naming them, never cut into
# another value that is then kept and saved: ports, prefix lengths, server
# addresses, the numbers the command grammar bounds, and the values of ACL
# rules and groups (a deny rule clamped to another port blocks the wrong
# thing). In a network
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
    'ip-acl-list-t|rule 10 deny -o 80800| Port 80800 is out of range 1-65535.\r\n|rule 10'
    'ip-acl-list-t|rule 10 deny -p 100/99999| Port 99999 is out of range 1-65535.\r\n|rule 10'
    'ip-acl-list-t|rule 10 deny -o 0-1023| Port 0 is out of range 1-65535.\r\n|rule 10'
    'ip-acl-list-t|rule 10 deny -s 10.0.0.0/99| Prefix length 99 is out of range 0-32.\r\n|rule 10'
    'ip-acl-list-t|rule 6 deny -t 300| Protocol 300 is out of range 0-255.\r\n|rule 6'
    'ip-acl-list-t|rule 9 deny -d 10.1.2.3.4| 10.1.2.3.4 is not an IPv4 address.\r\n|rule 9'
    'ip-acl-list-t|rule 9 deny -o 80-x| Value 80-x is not a port or a port range such as 80 or 100/200.\r\n|rule 9'
    'domain-acl-list-d|rule 1 deny --dst_port 70000|ACL rule dprot invalid \r\n Port 70000 is out of range 1-65535.\r\n|rule 1'
    'domain-acl-list-d|rule 1 deny -o 300-200|ACL rule dprot invalid \r\n Port range 300-200 runs backwards: 300 is above 200.\r\n|rule 1'
    'domain-acl-list-d|rule 1 deny --src_ip 10.0.0.0/99|ACL rule sip invalid \r\n Prefix length 99 is out of range 0-32.\r\n|rule 1'
    'domain-acl-list-d|rule 1 deny -s 1.2.3.4.5|ACL rule sip invalid \r\n 1.2.3.4.5 is not an IPv4 address.\r\n|rule 1'
    'domain-acl-list-d|rule 1 deny -t 300|ACL rule protocol invalid \r\n Protocol 300 is out of range 0-255.\r\n|rule 1'
    'domain-acl-list-d|rule 1 deny -d a*b.com|ACL rule domain invalid \r\n Domain a*b.com may hold '"'*'"' only as its first character.\r\n|rule 1'
    'ip-group-list-g|ip 10.1.2.3/40|Bad params. \r\n Prefix length 40 is out of range 0-32.\r\n|ip 10.1.2.'
    'ip-group-list-g|ip 10.1.2.300|Bad params. \r\n 10.1.2.300 is not an IPv4 address.\r\n|ip 10.1.2.'
    'port-group-list-p|port 70000|Bad params. \r\n Port 70000 is out of range 1-65535.\r\n|port '
    'port-group-list-p|port 0|Bad params. \r\n Port 0 is out of range 1-65535.\r\n|port '
    'port-group-list-p|port 300-200|Error. \r\n Port range 300-200 runs backwards: 300 is above 200.\r\n|port '
)
# The view's way in from config-view.
enter() {
    case $1 in
    ip-acl-list-*) printf 'acl-view\nip-acl %s' "${1#ip-acl-list-}" ;;
    domain-acl-list-*) printf 'acl-view\ndomain-acl %s' "${1#domain-acl-list-}" ;;
    ip-group-list-*) printf 'acl-view\nip-group %s' "${1#ip-group-list-}" ;;
    port-group-list-*) printf 'acl-view\nport-group %s' "${1#port-group-list-}" ;;
    *) printf '%s' "$1" ;;
    esac
}
for c in "${CASES[@]}"; do
    IFS='|' read -r view cmd want absent <<<"$c"
    console "config-view\n$(enter "$view")\n$cmd\nshow this\n"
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
