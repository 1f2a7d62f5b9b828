# Every refusal says why at the command, and a value that is kept but
# cannot work says so there and in its "show": a wrapped or zero web rule port, a
# malformed value of a command that exists, an eip network outside
# 10.0.0.0/8, a host name with characters a host name cannot hold, a rule
# target that is public or does not resolve, TLS files that cannot be used
# (absolute paths read as they are), and given good files again, an enabled
# gateway drops the old reason.
# In a network namespace of the test's own: a gateway listens, a name is
# looked up.
source "$(dirname "$0")/common.bash"

in_own_netns
# A certificate and key that load, for a gateway given good files again.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$SCRATCH/k.pem" \
    -out "$SCRATCH/c.pem" -days 2 -subj /CN=gw.test 2>/dev/null || fail "openssl could not make a certificate"

# view | command lines (\n between) | the reply right after the view's
# prompt | lines run next | a text their output holds ('!': lacks)
CASES=(
    'ovlyc-view|public-service web rule w1 -p 65558 -H| Port 65558 is out of range 1-65535.\r\n|show this|!public-service web rule w1'
    'ovlyc-view|public-service web rule w1 -p 99999 -H| Port 99999 is out of range 1-65535.\r\n|show this|!public-service web rule w1'
    'ovlyc-view|public-service web rule w1 -p 0 -H| Port 0 is out of range 1-65535.\r\n|show this|!public-service web rule w1'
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
    'ovlyc-view|eip network 192.168.0.0/16| Eip network 192.168.0.0/16 is refused: it must belong to 10.0.0.0/8, with a prefix length of 16 or more.\r\n|show this|!eip'
    'ovlyc-view|hostname bad/name| Host name bad/name is refused: a host name holds only letters and digits.\r\n|show this|!bad/name'
    'ovlyc-view|public-service tcp n3 8.8.8.8:80 -e| Rule n3 is kept but reaches no one: target 8.8.8.8: it is not an address of the local network.\r\n|show this|public-service tcp n3 8.8.8.8:80 -e'
    'ovlyc-view|public-service tcp n4 nosuch.invalid:80 -e| Rule n4 is kept but reaches no one: target nosuch.invalid: it does not resolve.\r\n|show this|public-service tcp n4'
    'ovlyc-view|public-service web rule w5 -h 8.8.8.8 -H| Rule w5 is kept but reaches no one: target 8.8.8.8: it is not an address of the local network.\r\n|show public-service web rule|  not reachable: target 8.8.8.8: it is not an address of the local network\r\n'
    'ws-gateway-g2|port 18443\ntype ssl local /nonexist key /nonexist2| TLS files cannot be used: certificate file /nonexist cannot be read: No such file or directory.\r\n|show this|type ssl local /nonexist key /nonexist2'
    'ws-gateway-g2|port 18443\ntype ssl local nonexist key nonexist2| TLS files cannot be used: certificate file conf_dft/plug/ws/nonexist cannot be read: No such file or directory.\r\n|show this|type ssl local nonexist key nonexist2'
    'ws-gateway-g2|port 18443\ntype ssl local /nonexist key /nonexist2\nservice enable| TLS files cannot be used, every handshake will fail: certificate file /nonexist cannot be read: No such file or directory.\r\n|quit\nshow gateway|  handshakes fail: certificate file /nonexist cannot be read'
    'ws-gateway-g2|port 18443\ntype ssl local /nonexist key /nonexist2\nservice enable\ntype ssl local '"$SCRATCH"'/c.pem key '"$SCRATCH"'/k.pem||quit\nshow gateway|!handshakes fail'
    'ip-acl-list-lan|description lan||show this|description lan\r\n'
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
    perl -0pi -e 's/Can\x27t resolve server ip[^\r]*\r\n//g' "$SCRATCH/out"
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
