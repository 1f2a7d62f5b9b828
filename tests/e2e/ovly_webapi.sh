# The overlay's JSON web API in a network namespace of the test's own: a
# replayed configuration binds it to a web service on a plain gateway, and
# curl gets every operation as JSON that parses, the stored texts back
# unchanged (quotes, backslashes, "</script>"), the refusals of the door to
# a caller the relay did not carry, and the saved binding line.
source "$(dirname "$0")/common.bash"
HERE=$(cd "$(dirname "$0")" && pwd)

in_own_netns curl python3

PORT=18096
WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
OV_CFG=$SCRATCH/bin/conf_dft/save/ovlyc/config.cfg
WEB=$SCRATCH/bin/conf_dft/plug/ovlyc/web
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$OV_CFG")" "$WEB"
cp "$HERE/../../ovlyc/web/index.htm" "$WEB/index.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service ovl\r\n            bind gateway plain\r\n            quit\r\n        service other\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$WS_CFG"
cat >"$OV_CFG" <<'CFG'
config-view
    ovlyc-view
        user alice
        hostname box1
        webapi bind ws-service ovl
        public-service door sesame
        public-service tcp ssh1 localhost:22
        public-service web rule site -h 127.0.0.1 -p 8080
        bookmark 'q"uote\d' '</script><b>"x"</b>'
        bookmark plain http://10.0.0.1/
        pn main north
        quit
    quit
CFG
sed -i 's/$/\r/' "$OV_CFG"

start_daemon
wait_listen "$PORT"

API=http://127.0.0.1:$PORT/api
# check OPERATION PYTHON: the body of "do=OPERATION" parses as JSON (j)
# and the expression holds.
check() {
    local body
    body=$(curl -sS -D "$SCRATCH/h" "$API?do=$1") || fail "curl $1"
    head -n 1 "$SCRATCH/h" | grep -q $'^HTTP/1.1 200 OK\r$' || fail "$1 status: $(cat "$SCRATCH/h")"
    grep -qi $'^Content-Length: '"${#body}"$'\r$' "$SCRATCH/h" || fail "$1 length: $(cat "$SCRATCH/h")"
    grep -qi $'^Cache-Control: no-cache' "$SCRATCH/h" || fail "$1 no-cache: $(cat "$SCRATCH/h")"
    printf '%s' "$body" | python3 -c '
import json, sys
j = json.loads(sys.stdin.buffer.read())
if not ('"$2"'):
    sys.exit("not as wanted: %r" % j)
' || fail "$1: $body"
}
check dev_info 'j == {"success": True, "dev_name": "box1", "feature": 0, "vid": 0, "registered_user": 0, "user": "alice"}'
check device_list 'j == {"success": True, "data": []}'
check pn_list 'j == {"success": True, "data": []}'
check port_list 'j["success"] and j["data"] == [{"name": "ssh1", "ip": "0.0.0.0", "port": 0, "target": "localhost", "target_port": 22}]'
check webrule_list 'j["success"] and len(j["data"]) == 1 and j["data"][0]["name"] == "site" and j["data"][0]["self_domain"] == ""'
check bookmark_list 'j["data"] == [{"name": "q\"uote\\d", "content": "</script><b>\"x\"</b>"}, {"name": "plain", "content": "http://10.0.0.1/"}]'
check zzz 'j == {"success": False}'
# Not carried by the relay: the door stays shut whatever the token.
check 'open_door&token=sesame' 'j == {"success": False}'
check 'close_door&token=sesame' 'j == {"success": False}'
got=$(curl -sS --data 'do=dev_info' "$API") || fail "POST"
[ "${got:0:17}" = '{"success":true,"' ] || fail "a posted form: $got"
got=$(curl -sS --data 'x=1' "$API") || fail "no do"
[ "$got" = '{"success":false}' ] || fail "without do: $got"
# Without parameters the connection closes without a reply.
code=$(curl -sS -o /dev/null -w '%{http_code}' "$API" 2>/dev/null)
[ "$code" = 000 ] || fail "a request without parameters got $code"
# The page comes from the plug's directory as the index.
curl -sSL -D "$SCRATCH/hi" -o "$SCRATCH/index" "http://127.0.0.1:$PORT/" || fail "curl /"
grep -q "do=device_list" "$SCRATCH/index" || fail "the index page is not served: $(cat "$SCRATCH/hi" "$SCRATCH/index")"

stop_daemon

# The saved binding stands between the bookmarks and the main node, and
# after the routes.
console "config-view\novlyc-view\nroute 10.8.0.0/16 203.0.113.9\nsave\n"
grep -q $'^        route 10.8.0.0/16 203.0.113.9\r$' "$OV_CFG" || fail "no route saved: $(cat "$OV_CFG")"
[ "$(grep -n -e '^        route ' -e '^        bookmark plain' -e '^        webapi bind' -e '^        pn main' "$OV_CFG" | cut -d: -f2-)" = \
    "$(printf '        route 10.8.0.0/16 203.0.113.9\r\n        bookmark plain http://10.0.0.1/\r\n        webapi bind ws-service ovl\r\n        pn main north\r')" ] ||
    fail "saved order: $(cat "$OV_CFG")"

# Binding: a second service releases the first, a service that does not
# exist fails with the message and leaves the binding, and the line saves.
console "config-view\novlyc-view\nwebapi bind ws-service other\nwebapi bind ws-service nosuch\nshow this\n"
grep -q 'bind ws service failed\.' "$SCRATCH/out" || fail "no failure message: $(cat "$SCRATCH/out")"
grep -q 'webapi bind ws-service other' "$SCRATCH/out" || fail "not bound to other: $(cat "$SCRATCH/out")"
grep -q 'webapi bind ws-service ovl\|webapi bind ws-service nosuch' "$SCRATCH/out" && fail "an old or failed binding shows"
console "config-view\novlyc-view\nno webapi bind ws-service\nshow this\n"
grep -q 'webapi bind ws-service' "$SCRATCH/out" && fail "still bound after no: $(cat "$SCRATCH/out")"
exit 0
