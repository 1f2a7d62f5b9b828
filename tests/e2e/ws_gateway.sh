# The web service application in a network namespace of the test's own: a
# replayed configuration serves static files to curl over plain TCP and TLS
# (self-signed certificate made on first use), an ip-acl filters clients on
# accept, a silent TLS client is closed at the idle time-out, and "show" and
# "save" print and write their lines byte for byte.
source "$(dirname "$0")/common.bash"

in_own_netns curl

WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
ACL_CFG=$SCRATCH/bin/conf_dft/save/acl/config.cfg
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$ACL_CFG")" "$SCRATCH/bin/web"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$SCRATCH/bin/web/a.txt"

printf 'config-view\r\n    acl-view\r\n        ip-acl only2\r\n            rule 1 permit -s 127.0.0.2\r\n            quit\r\n        ip-acl undef\r\n            rule 1 permit -s 10.9.9.9\r\n            no default action\r\n            quit\r\n        quit\r\n    quit\r\n' >"$ACL_CFG"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18080\r\n            service enable\r\n            quit\r\n        gateway tls\r\n            type ssl\r\n            port 18443\r\n            service enable\r\n            quit\r\n        gateway only2\r\n            type tcp\r\n            port 18081\r\n            filter ip-acl only2\r\n            service enable\r\n            quit\r\n        gateway undef\r\n            type tcp\r\n            port 18082\r\n            filter ip-acl undef\r\n            service enable\r\n            quit\r\n        service site\r\n            bind gateway plain\r\n            bind gateway tls\r\n            bind gateway only2\r\n            bind gateway undef\r\n            quit\r\n        quit\r\n    quit\r\n' >"$WS_CFG"

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
for p in 18080 18443 18081 18082; do wait_listen "$p"; done

URL=http://127.0.0.1:18080/a.txt
# A static file with its fields.
curl -sS -D "$SCRATCH/h1" -o "$SCRATCH/b1" "$URL" || fail "curl plain"
cmp -s "$SCRATCH/b1" "$SCRATCH/bin/web/a.txt" || fail "body differs"
head -n 1 "$SCRATCH/h1" | grep -q $'^HTTP/1.1 200 OK\r$' || fail "status: $(cat "$SCRATCH/h1")"
fields=$(sed -n '2,$p' "$SCRATCH/h1" | cut -d: -f1 | tr -d '\r' | grep . | sort | tr '\n' ' ')
[ "$fields" = "Content-Length Content-Type Date ETag Last-Modified " ] || fail "fields: $fields"
grep -q $'^Content-Length: 1024\r$' "$SCRATCH/h1" || fail "length: $(cat "$SCRATCH/h1")"
grep -q $'^Content-Type: text/plain' "$SCRATCH/h1" || fail "type: $(cat "$SCRATCH/h1")"

# Two requests on one connection.
curl -sSv -o /dev/null -o /dev/null "$URL" "$URL" 2>"$SCRATCH/v2" || fail "curl twice"
grep -q "Re-using existing connection" "$SCRATCH/v2" || fail "connection not reused: $(cat "$SCRATCH/v2")"
# A head that arrives in pieces is answered once its end is there, twice on
# one connection: the read that found the first piece short does not leave
# the rest unseen.
exec 3<>/dev/tcp/127.0.0.1/18080 || fail "connect for the split head"
for round in 1 2; do
    printf 'GET /a.txt HTTP/1.1\r\nHo' >&3
    sleep 0.3
    printf 'st: split\r\n' >&3
    sleep 0.3
    printf '\r\n' >&3
    status=
    while IFS= read -r -t 5 line <&3; do
        [ -n "$status" ] || status=$line
        [ "$line" = $'\r' ] && break
    done
    [ "$status" = $'HTTP/1.1 200 OK\r' ] || fail "split head, round $round: status '$status'"
    timeout 5 head -c 1024 <&3 >"$SCRATCH/split" || fail "split head, round $round: no body"
    cmp -s "$SCRATCH/split" "$SCRATCH/bin/web/a.txt" || fail "split head, round $round: body differs"
done
exec 3<&-
# HTTP/1.0 is answered and closed.
curl -sS --http1.0 -D "$SCRATCH/h3" -o /dev/null "$URL" || fail "curl 1.0"
grep -qi $'^Connection: close\r$' "$SCRATCH/h3" || fail "1.0 kept: $(cat "$SCRATCH/h3")"
# 304 from the Last-Modified it sent.
lm=$(grep -i '^Last-Modified:' "$SCRATCH/h1" | cut -d' ' -f2- | tr -d '\r')
code=$(curl -sS -o /dev/null -w '%{http_code}' -H "If-Modified-Since: $lm" "$URL")
[ "$code" = 304 ] || fail "conditional GET gave $code"
# ".." never leaves the roots.
for p in /../a.txt /web/../a.txt /%2e%2e/a.txt /a/../../bin/ovlyc; do
    code=$(curl -sS --path-as-is -o /dev/null -w '%{http_code}' "http://127.0.0.1:18080$p")
    [ "$code" = 404 ] || fail "$p gave $code"
done
# HEAD: the head alone, and the connection serves on.
curl -sSv -I "$URL" --next -o "$SCRATCH/b4" "$URL" >"$SCRATCH/h4" 2>"$SCRATCH/v4" || fail "curl head"
grep -q "Re-using existing connection" "$SCRATCH/v4" || fail "HEAD closed the connection: $(cat "$SCRATCH/v4")"
cmp -s "$SCRATCH/b4" "$SCRATCH/bin/web/a.txt" || fail "GET after HEAD"
grep -q $'^Content-Length: 1024\r$' "$SCRATCH/h4" || fail "HEAD fields: $(cat "$SCRATCH/h4")"

# TLS with the self-signed certificate made on the first enable, 0600.
P12=$SCRATCH/bin/conf_dft/plug/ws/self_signed_cert.p12
[ -f "$P12" ] || fail "no $P12"
[ "$(stat -c %a "$P12")" = 600 ] || fail "p12 mode $(stat -c %a "$P12")"
curl -sSk -o "$SCRATCH/b5" "https://127.0.0.1:18443/a.txt" || fail "curl tls"
cmp -s "$SCRATCH/b5" "$SCRATCH/bin/web/a.txt" || fail "tls body"
# A TLS client that sends nothing is closed at the idle time-out.
start=$(date +%s)
timeout 30 bash -c 'exec 3<>/dev/tcp/127.0.0.1/18443 && cat <&3 >/dev/null' || fail "silent client not closed within 30 s"
took=$(($(date +%s) - start))
[ "$took" -le 20 ] || fail "silent client closed after ${took}s"

# The ip-acl decides on accept: 127.0.0.2 only; an undefined default
# refuses everyone, before a byte is answered.
out=$(curl -s -m 5 http://127.0.0.1:18081/a.txt | wc -c)
[ "$out" = 0 ] || fail "refused client got $out bytes"
curl -sS -m 5 --interface 127.0.0.2 -o "$SCRATCH/b6" http://127.0.0.1:18081/a.txt || fail "127.0.0.2 refused"
cmp -s "$SCRATCH/b6" "$SCRATCH/bin/web/a.txt" || fail "acl body"
for src in 127.0.0.1 127.0.0.2; do
    out=$(curl -s -m 5 --interface $src http://127.0.0.1:18082/a.txt | wc -c)
    [ "$out" = 0 ] || fail "undefined default let $src in"
done

# While the daemon holds 18080, a console's gateway on it prints the line.
console "config-view\nws-view\ngateway busy\nip address 127.0.0.1\nport 18080\nservice enable\nquit\nshow gateway\n"
# The system's reason follows the fixed line, and "show gateway" repeats it.
expect_has " Can not listen port 18080.\r\n 127.0.0.1:18080: Address already in use.\r\nOperation failed.\r\n"
expect_has " Name:busy,Enable:1,Start:0,Type:tcp,IP:127.0.0.1,Port:18080,Description:\r\n  down: 127.0.0.1:18080: Address already in use\r\n"

kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=

# Show and save byte for byte; saved again after a restart, the same file.
console "config-view\nws-view\ngateway plain\ndescription \"the plain one\"\nwebcenter hide\nquit\nservice site\ndescription two\nbind gateway plain vhost WWW.example.com domain d\nwebcenter readonly\nservice enable\nquit\nshow gateway\nshow service\nservice site\nshow gateway\nquit\nsave\n"
expect_has " Name:plain,Enable:1,Start:1,Type:tcp,IP:127.0.0.1,Port:18080,Description:the plain one\r\n Name:tls,Enable:1,Start:1,Type:ssl,IP:,Port:18443,Description:\r\n Name:only2,Enable:1,Start:1,Type:tcp,IP:,Port:18081,Description:\r\n Name:undef,Enable:1,Start:1,Type:tcp,IP:,Port:18082,Description:\r\n"
expect_has " Name:site,Enable:1,Description:two\r\n"
expect_has "Key:plain::, Name:plain,VHost:,Domain:\r\nKey:tls::, Name:tls,VHost:,Domain:\r\nKey:only2::, Name:only2,VHost:,Domain:\r\nKey:undef::, Name:undef,VHost:,Domain:\r\nKey:plain:www.example.com:d, Name:plain,VHost:www.example.com,Domain:d\r\n"
WANT='config-view\r\n    ws-view\r\n        gateway plain\r\n            webcenter hide\r\n            type tcp\r\n            description "the plain one" \r\n            ip address 127.0.0.1\r\n            port 18080\r\n            service enable\r\n            quit\r\n        gateway tls\r\n            type ssl\r\n            port 18443\r\n            service enable\r\n            quit\r\n        gateway only2\r\n            type tcp\r\n            port 18081\r\n            filter ip-acl only2\r\n            service enable\r\n            quit\r\n        gateway undef\r\n            type tcp\r\n            port 18082\r\n            filter ip-acl undef\r\n            service enable\r\n            quit\r\n        service site\r\n            webcenter readonly\r\n            description two \r\n            bind gateway plain\r\n            bind gateway tls\r\n            bind gateway only2\r\n            bind gateway undef\r\n            bind gateway plain vhost www.example.com domain d\r\n            service enable\r\n            quit\r\n        quit\r\n    quit\r\n'
expect_file "$WS_CFG" "$WANT"
console "save\n"
expect_file "$WS_CFG" "$WANT"

# Disabling returns once the listener is closed; enabling serves again.
{
    # "show gateway" is a command of the ws view: its line is the sign that
    # the disable before it has returned.
    printf 'config-view\nws-view\ngateway plain\nno service enable\nquit\nshow gateway\ngateway plain\n'
    for i in $(seq 1 1200); do grep -q 'Name:plain,Enable:0' "$SCRATCH/out" 2>/dev/null && break; sleep 0.05; done
    ! listens 18080 && echo closed-at-once >>"$SCRATCH/log"
    printf 'service enable\n'
    listen_within 18080 && curl -sS -o "$SCRATCH/b7" "$URL" && echo served-again >>"$SCRATCH/log"
    # Without a port, every address's port 80; certificate files that do
    # not load still leave a listener whose handshakes fail.
    printf 'quit\ngateway p80\nservice enable\nquit\ngateway badtls\ntype ssl local none.pem key none.key\nport 18444\nservice enable\n'
    ss_all=$(for i in $(seq 1 1200); do ss -Htln 'sport = :80' | grep -q '0.0.0.0:80' && break; sleep 0.05; done; ss -Htln 'sport = :80')
    [[ "$ss_all" == *0.0.0.0:80* ]] && echo port-80 >>"$SCRATCH/log"
    listen_within 18444 && ! curl -sSk -m 5 -o /dev/null https://127.0.0.1:18444/a.txt 2>/dev/null && echo bad-tls >>"$SCRATCH/log"
    printf 'quit\n'
} | (cd "$LAUNCH" && timeout 240 "$BIN" -c >"$SCRATCH/out" 2>"$SCRATCH/err")
grep -q closed-at-once "$SCRATCH/log" || fail "the listener outlived the disable"
grep -q served-again "$SCRATCH/log" || fail "enable did not serve again"
cmp -s "$SCRATCH/b7" "$SCRATCH/bin/web/a.txt" || fail "body after enable"
grep -q port-80 "$SCRATCH/log" || fail "a gateway without a port does not listen on port 80"
grep -q bad-tls "$SCRATCH/log" || fail "a gateway whose files fail does not listen, or its handshake succeeds"
# Clients keep arriving while the gateway is stopped and started again: a
# stop waits for "WsMaster", which must never wait for the command.
(for i in $(seq 1 400); do curl -s -m 2 -o /dev/null "$URL"; done) &
clients=$!
cmds='config-view\nws-view\ngateway plain\n'
for i in 1 2 3 4 5 6; do cmds+='no service enable\nservice enable\n'; done
console "${cmds}quit\nshow gateway\n"
kill "$clients" 2>/dev/null
wait "$clients" 2>/dev/null
[ "$RC" = 0 ] || fail "console status $RC while clients arrived"
expect_has " Name:plain,Enable:1,Start:1,"
exit 0
