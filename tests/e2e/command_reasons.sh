# Every refusal says why at the command, and a value that is kept but
# cannot work says so there and in its "show": a wrapped or zero web rule port, a
# malformed value of a command that exists, an eip network outside
# 10.0.0.0/8, a host name with characters a host name cannot hold, a rule
# target that is public or a name being resolved, TLS files that cannot be used
# (absolute paths read as they are), and given good files again, an enabled
# gateway drops the old reason; an option an ACL rule does not take, a
# "no ..." of a name that does not exist (a typo must not pass for a removal
# and leave the rule up) or of one that stays (a gateway a service binds, a
# service the web center serves on), and the lines of a group's member file
# that are refused (named by file, line and value) while the others load.
# In a network namespace of the test's own: a gateway listens, a name is
# looked up.
source "$(dirname "$0")/common.bash"

in_own_netns
# A certificate and key that load, for a gateway given good files again.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$SCRATCH/k.pem" \
    -out "$SCRATCH/c.pem" -days 2 -subj /CN=gw.test 2>/dev/null || fail "openssl could not make a certificate"

# Member files with values the interactive commands refuse among good ones.
printf '10.9.0.0/16\n10.1.2.3/40\n10.1.2.300\n10.8.0.0/16\n' >"$SCRATCH/ips"
printf '70000\n300-200\n2000\n' >"$SCRATCH/ports"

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
    'ovlyc-view|public-service tcp n4 nosuch.invalid:80 -e| Rule n4 waits for its target: nosuch.invalid is being resolved, and the rule is published once it resolves to an address of the local network.\r\n|show this|public-service tcp n4'
    'ovlyc-view|public-service web rule w6 -h nosuch.invalid -H| Rule w6 waits for its target: nosuch.invalid is being resolved, and the rule is published once it resolves to an address of the local network.\r\n|show public-service web rule|  not reachable: target nosuch.invalid: it '
    'ovlyc-view|public-service web rule w5 -h 8.8.8.8 -H| Rule w5 is kept but reaches no one: target 8.8.8.8: it is not an address of the local network.\r\n|show public-service web rule|  not reachable: target 8.8.8.8: it is not an address of the local network\r\n'
    'ws-gateway-g2|port 18443\ntype ssl local /nonexist key /nonexist2| TLS files cannot be used: certificate file /nonexist cannot be read: No such file or directory.\r\n|show this|type ssl local /nonexist key /nonexist2'
    'ws-gateway-g2|port 18443\ntype ssl local nonexist key nonexist2| TLS files cannot be used: certificate file conf_dft/plug/ws/nonexist cannot be read: No such file or directory.\r\n|show this|type ssl local nonexist key nonexist2'
    'ws-gateway-g2|port 18443\ntype ssl local /nonexist key /nonexist2\nservice enable| TLS files cannot be used, every handshake will fail: certificate file /nonexist cannot be read: No such file or directory.\r\n|quit\nshow gateway|  handshakes fail: certificate file /nonexist cannot be read'
    'ws-gateway-g2|port 18443\ntype ssl local /nonexist key /nonexist2\nservice enable\ntype ssl local '"$SCRATCH"'/c.pem key '"$SCRATCH"'/k.pem||quit\nshow gateway|!handshakes fail'
    'ip-acl-list-lan|description lan||show this|description lan\r\n'
    'ip-acl-list-t|rule 50 deny -t 17 -x 5| Unknown option '"'"'-x'"'"'.\r\nCommand: [Options]\r\n|show this|!rule 50'
    'domain-acl-list-d|rule 5 deny -x 4| Unknown option '"'"'-x'"'"'.\r\nCommand: [Options]\r\n|show this|!rule 5'
    'ovlyc-view|public-service tcp web1 127.0.0.1:8000 -e\nno public-service tcp web| There is no tcp rule web.\r\n|show this|public-service tcp web1 127.0.0.1:8000 -e'
    'ovlyc-view|public-service tcp web1 127.0.0.1:8000 -e\nno public-service tcp web1||show this|!public-service tcp'
    'ovlyc-view|no public-service udp nosuch| There is no udp rule nosuch.\r\n|show this|!nosuch'
    'ovlyc-view|public-service web rule w1 -p 8000 -H\nno public-service web rule w| There is no web rule w.\r\n|show this|public-service web rule w1'
    'ws-view|gateway g1\nquit\nno gateway g| There is no gateway g.\r\n|show this|gateway g1'
    'ws-view|service s1\nquit\nno service s| There is no service s.\r\n|show this|service s1'
    'acl-view|ip-acl a1\nquit\nno ip-acl a| There is no ip-acl a.\r\n|show this|ip-acl a1'
    'acl-view|no domain-acl nosuch| There is no domain-acl nosuch.\r\n|show this|!nosuch'
    'acl-view|no url-acl nosuch| There is no url-acl nosuch.\r\n|show this|!nosuch'
    'acl-view|no ip-group nosuch| There is no ip-group nosuch.\r\n|show this|!nosuch'
    'acl-view|no port-group nosuch| There is no port-group nosuch.\r\n|show this|!nosuch'
    'acl-view|no domain-group nosuch| There is no domain-group nosuch.\r\n|show this|!nosuch'
    'ip-acl-list-t|rule 5 deny -t 6\nno rule 50| There is no rule 50.\r\n|show this|rule 5  deny -t 6'
    'ip-group-list-g|ip 10.1.0.0/16\nno ip 10.1.0.0/24| There is no ip 10.1.0.0/24 in this group.\r\n|show this|ip 10.1.0.0/16'
    'port-group-list-p|port 80\nno port 8080| There is no port 8080 in this group.\r\n|show this|port 80/80'
    'localuser-view|local-user op1\nquit\nno local-user op| There is no local-user op.\r\n|show this|local-user op1'
    'users-view|user alice password pw1\nno user alic| There is no user alic.\r\n|show users|Name:alice'
    'port-mapping-view|rule tcp:18099 rs 127.0.0.1 8000\nno rule tcp:1809| There is no rule tcp:1809.\r\n|show this|rule tcp:18099'
    'ws-view|gateway g1\nquit\nservice s1\nbind gateway g1\nquit\nno gateway g1| Gateway g1 is kept: service s1 binds it; unbind it first (no bind gateway g1 in service s1).\r\n|show this|gateway g1'
    'ws-view|gateway g1\nquit\nservice s1\nbind gateway g1\nquit\nservice s2\nbind gateway g1 vhost v2\nquit\nno gateway g1| Gateway g1 is kept: 2 services bind it, s1 among them; unbind each first (no bind gateway g1 in each service).\r\n|show this|gateway g1'
    'ws-view|gateway g1\nquit\nservice s1\nbind gateway g1\nno bind gateway g1\nquit\nno gateway g1||show this|!gateway g1'
    'ws-view|service wc\nquit\nquit\nwebcenter-view\nbind ws-service wc\nquit\nws-view\nno service wc| Service wc is kept: the web center or the users web API serves on it; bind that one to another service (or no webapi bind ws-service in users-view) first.\r\n|show this|service wc'
    'ovlyc-view|no route 10.77.0.0/16| There is no static route 10.77.0.0/16.\r\n|show this|!route'
    'ovlyc-view|route 10.9.0.0/16 203.0.113.9\nno route 10.9.0.0/24| There is no static route 10.9.0.0/24.\r\n|show this|route 10.9.0.0/16 203.0.113.9'
    'ovlyc-view|bookmark b1 http://10.0.0.1/\nno bookmark b| There is no bookmark b.\r\n|show this|bookmark b1'
    'ovlyc-view|no eip rule 10.0.0.9| There is no eip rule 10.0.0.9.\r\n|show this|!eip rule'
    'ip-group-list-g|load-file '"$SCRATCH"'/ips|Load ip config from file error.\r\n '"$SCRATCH"'/ips line 2 (10.1.2.3/40): Prefix length 40 is out of range 0-32.\r\n '"$SCRATCH"'/ips line 3 (10.1.2.300): 10.1.2.300 is not an IPv4 address.\r\n|show this|ip 10.8.0.0/16'
    'ip-group-list-g|load-file '"$SCRATCH"'/ips|Load ip config from file error.\r\n|show this|!ip 10.1.2.3/32'
    'port-group-list-p|load-file '"$SCRATCH"'/ports|Load port config from file error.\r\n '"$SCRATCH"'/ports line 1 (70000): Port 70000 is out of range 1-65535.\r\n '"$SCRATCH"'/ports line 2 (300-200): Port range 300-200 runs backwards: 300 is above 200.\r\n|show this|port 2000/2000'
)
# The view's way in from config-view.
enter() {
    case $1 in
    ws-gateway-*) printf 'ws-view\ngateway %s' "${1#ws-gateway-}" ;;
    ip-acl-list-*) printf 'acl-view\nip-acl %s' "${1#ip-acl-list-}" ;;
    domain-acl-list-*) printf 'acl-view\ndomain-acl %s' "${1#domain-acl-list-}" ;;
    ip-group-list-*) printf 'acl-view\nip-group %s' "${1#ip-group-list-}" ;;
    port-group-list-*) printf 'acl-view\nport-group %s' "${1#port-group-list-}" ;;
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
