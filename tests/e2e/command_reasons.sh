# Every refusal says why at the command: a web rule port or decrypt
# position that would wrap is named, never kept as another number; a
# malformed value of a command that exists is named with what was
# expected, while unknown words stay "Command not found".
# In a network namespace of the test's own.
source "$(dirname "$0")/common.bash"

in_own_netns

# view | command lines (\n between) | the reply right after the view's
# prompt | lines run next | a text their output holds ('!': lacks)
CASES=(
    'ovlyc-view|public-service web rule w1 -p 65558 -H| Port 65558 is out of range 1-65535.\r\n|show this|!public-service web rule w1'
    'ovlyc-view|public-service web rule w1 -p 99999 -H| Port 99999 is out of range 1-65535.\r\n|show this|!public-service web rule w1'
    'ovlyc-view|public-service web rule w1 -p -5 -H| '"'"'-p -5'"'"' parse error.\r\nCommand: [Options]\r\n|show this|!public-service web rule w1'
    'ovlyc-view|public-service web rule w1 -p 4294967318 -H| '"'"'-p 4294967318'"'"' parse error.\r\nCommand: [Options]\r\n|show this|!public-service web rule w1'
    'ovlyc-view|public-service web rule w1 -D 6 -H| Decrypt position 6 is out of range 0-2.\r\n|show this|!public-service web rule w1'
    'ovlyc-view|public-service tcp t1 10.0.0.5:-4294901761|target port error\r\n Port -4294901761 is out of range 1-65535.\r\n|show this|!public-service tcp'
    'ovlyc-view|ip static 300.1.1.1| Value 300.1.1.1 is not an IPv4 address such as 10.1.2.3.\r\n|show this|!ip static'
    'ovlyc-view|vid abc| Value abc is not a number 1-1048576.\r\n|show this|!vid'
    'ovlyc-view|route 10.9.0.0/16 1.2.3| Value 1.2.3 is not an IPv4 address such as 10.1.2.3.\r\n|show this|!route'
    'ovlyc-view|route 10.9.0.0.0/16 1.2.3.4| Value 10.9.0.0.0/16 is not an IPv4 network such as 10.1.0.0/16.\r\n|show this|!route'
    'ws-gateway-g1|ip address 999.1.1.1| Value 999.1.1.1 is not an IPv4 address such as 10.1.2.3.\r\n|show this|!ip address'
    'ovlyc-view|nosuch 1.2.3.4| Command not found. \r\n|show this|!nosuch'
)
# The view's way in from config-view.
enter() {
    case $1 in
    ws-gateway-*) printf 'ws-view\ngateway %s' "${1#ws-gateway-}" ;;
    ip-acl-list-*) printf 'acl-view\nip-acl %s' "${1#ip-acl-list-}" ;;
    *) printf '%s' "$1" ;;
    esac
}
for c in "${CASES[@]}"; do
    IFS='|' read -r view cmd want check text <<<"$c"
    console "config-view\n$(enter "$view")\n$cmd\n$check\n"
    # A failed lookup of the built-in server name may print between replies.
    perl -0pi -e 's/\e\[31mCan\x27t resolve server ip[^\r]*\r\n\e\[0m//g' "$SCRATCH/out"
    last=${cmd##*\\n}
    expect_has "$view>$want"
    # What follows the reply is what the check lines printed.
    w=$(printf '%b' "$view>$want"; printf x)
    got=$(cat "$SCRATCH/out"; printf x)
    rest=${got%x}
    rest=${rest#*"${w%x}"}
    t=$(printf '%b' "${text#!}"; printf x)
    t=${t%x}
    if [[ $text == '!'* ]]; then
        [[ "$rest" == *"$t"* ]] && fail "$last: kept: $rest"
    else
        [[ "$rest" == *"$t"* ]] || fail "$last: the check lacks '$t': $rest"
    fi
done
exit 0
