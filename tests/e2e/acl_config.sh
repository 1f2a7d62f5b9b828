# The acl view as a new user meets it: groups, lists whose rules name them,
# descriptions with blanks and with '"', work modes and default actions;
# "save" writes them byte for byte, a restart replays them, and saving again
# gives the same file.
source "$(dirname "$0")/common.bash"

CFG=$SCRATCH/bin/conf_dft/save/acl/config.cfg

INPUT=$(cat <<'EOF'
config-view
acl-view
ip-group lan
ip 192.168.10.7/24
ip 10.0.0.1
quit
port-group web
port 443
port 8000-8080
quit
ip-acl in
rule 10 permit -s lan -o web -t 6 -i "lan to web, ok"
rule 20 deny -d 203.0.113.0/24 -p 200-100
rule 30 permit -t 1
description "inbound rules"
quit
ip-acl out
rule 5 deny -i 'say "no"'
default action permit
work-mode watch
description 'quoted "text"'
quit
url-acl u
default action deny
quit
domain-group names
domain *.example.com
quit
domain-acl dl
rule 1 permit --domain *.example.com --dst_port 443
rule 2 deny -D names -S lan
default action deny
quit
save
EOF
)
console "$INPUT\n"
[ "$RC" = 0 ] || fail "status $RC"
WANT='config-view\r
    acl-view\r
        ip-group lan\r
            ip 192.168.10.0/24\r
            ip 10.0.0.1/32\r
            quit\r
        port-group web\r
            port 443/443\r
            port 8000/8080\r
            quit\r
        ip-acl in\r
            rule 10  permit -t 6 -s lan -o web -i "lan to web, ok"\r
            rule 20  deny -d 203.0.113.0/24 -p 100/200\r
            rule 30  permit -t 1\r
            default action deny\r
            description "inbound rules"\r
            quit\r
        ip-acl out\r
            rule 5  deny -i '"'"'say "no"'"'"'\r
            default action permit\r
            work-mode watch\r
            description '"'"'quoted "text"'"'"'\r
            quit\r
        url-acl u\r
            default action deny\r
            quit\r
        domain-group names\r
            domain *.example.com\r
            quit\r
        domain-acl dl\r
            rule 1 permit --dst_port 443/443 --domain *.example.com\r
            rule 2 deny --src_ip_group lan --domain_group names\r
            default action deny\r
            quit\r
        quit\r
    quit\r
'
expect_file "$CFG" "$WANT"
cp "$CFG" "$SCRATCH/first.cfg"

# After a restart: the same lists, rules and groups, and the same file.
console "config-view\nacl-view\nshow ip-acl\nip-acl in\nshow stats\nshow rule 10\nshow rule 20\nquit\nip-group lan\nshow refered-count\nquit\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
cmp -s "$SCRATCH/first.cfg" "$CFG" || { diff "$SCRATCH/first.cfg" "$CFG" >&2; fail "save after restart differs"; }
expect_has 'acl-view> name            dft-action mode   description\r
-------------------------------------------------------------- \r
 in              deny       normal inbound rules\r
 out             permit     watch  quoted "text"\r
acl-view>'
expect_has ' rule:10, action:permit, protocol:6, sip:lan, dip:, sport:, dport:web, match:0, description:lan to web. ok\r
 rule:20, action:deny, protocol:0, sip:, dip:203.0.113.0/24, sport:100/200, dport:, match:0, description:\r
 rule:30, action:permit, protocol:1, sip:, dip:, sport:, dport:, match:0, description:\r
 rule:default, action:deny, protocol:, sip:, dip:, sport:, dport:, match:0, description:\r
'
expect_has 'ip-acl-list-in> action: permit\r
 protocol: 6\r
 sip: lan\r
 dport: web\r
 information: lan to web, ok\r
ip-acl-list-in> action: deny\r
 dip: 203.0.113.0/24\r
 sport: 100-200\r
'
# Rule 10 of "in" and rule 2 of "dl" hold the group.
expect_has 'refered-count: 2 \r\n'

# A url rule keeps no content, so options are refused, not dropped; the
# list stays as it was.
console "config-view\nacl-view\nurl-acl u\nrule 7 deny -x y\nrule 8 permit\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_has 'url-acl-list-u> URL rules take no options: -x y\r\nurl-acl-list-u>'
cmp -s "$SCRATCH/first.cfg" "$CFG" || { diff "$SCRATCH/first.cfg" "$CFG" >&2; fail "a refused rule changed the file"; }
exit 0
