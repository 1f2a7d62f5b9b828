# The users web API in a network namespace of the test's own: a replayed
# configuration binds it to a web service on a plain gateway, and curl gets
# the validation picture, the refusals of registration in their check order,
# and the answer to an unknown operation.
source "$(dirname "$0")/common.bash"

in_own_netns curl

WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
USERS_CFG=$SCRATCH/bin/conf_dft/save/users/config.cfg
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$USERS_CFG")"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18090\r\n            service enable\r\n            quit\r\n        service users\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' >"$WS_CFG"
USERS_TEXT='config-view\r\n    users-view\r\n        webapi bind ws-service users\r\n        quit\r\n    quit\r\n'
printf "$USERS_TEXT" >"$USERS_CFG"

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
wait_listen 18090

API=http://127.0.0.1:18090/webapi.cgi
JAR=$SCRATCH/jar

# The picture: a 128 x 32 BMP of 12342 bytes, its id in the cookie.
curl -sS -c "$JAR" -D "$SCRATCH/h" -o "$SCRATCH/pic.bmp" "$API?do=vldimg" || fail "curl vldimg"
head -n 1 "$SCRATCH/h" | grep -q $'^HTTP/1.1 200 OK\r$' || fail "status: $(cat "$SCRATCH/h")"
grep -q $'^Content-Type: image/bmp\r$' "$SCRATCH/h" || fail "type: $(cat "$SCRATCH/h")"
grep -q $'^Content-Length: 12342\r$' "$SCRATCH/h" || fail "length: $(cat "$SCRATCH/h")"
grep -Eq $'^Set-Cookie: user_vldid=[1-9][0-9]*; Max-Age=120; path=/\r$' "$SCRATCH/h" || fail "cookie: $(cat "$SCRATCH/h")"
[ "$(stat -c %s "$SCRATCH/pic.bmp")" = 12342 ] || fail "picture size"
[ "$(head -c 2 "$SCRATCH/pic.bmp")" = BM ] || fail "not a BMP"
[ "$(od -An -tu4 -j18 -N8 "$SCRATCH/pic.bmp" | tr -s ' ')" = " 128 32" ] || fail "not 128 x 32"

# answer FORM WANT: the JSON reply to a POSTed form, with the cookie.
answer() {
    local got
    got=$(curl -sS -b "$JAR" --data "$1" "$API") || fail "curl $1"
    [ "$got" = "$2" ] || fail "$1: got '$got', want '$2'"
}
# Refusals in their check order; none of these spends the code.
answer 'do=user_reg&username=12345&password=pw&vldcode=----' '{"success":false, "reason":"user name error"}'
answer 'do=user_reg&username=alice&password=pw&email=no-at-sign&vldcode=----' '{"success":false, "reason":"email error"}'
answer 'do=user_reg&username=alice&password=pw&vldcode=' '{"success":false, "reason":"Validate code error"}'
answer 'do=user_reg&username=alice&vldcode=----' '{"success":false, "reason":"param error"}'
# A wrong code is refused and nothing is made.
answer 'do=user_reg&username=alice&password=pw&vldcode=----' '{"success":false, "reason":"Validate code error"}'
answer 'do=zzz' '{"success":false}'
curl -sS -D "$SCRATCH/h2" -o /dev/null "$API?do=zzz" || fail "curl zzz"
grep -q $'^Content-Type: application/json\r$' "$SCRATCH/h2" || fail "json type: $(cat "$SCRATCH/h2")"
# Without parameters the connection closes without a reply.
code=$(curl -sS -o /dev/null -w '%{http_code}' "$API" 2>/dev/null)
[ "$code" = 000 ] || fail "a request without parameters got $code"

kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
[ "$RC" = 0 ] || fail "daemon status $RC"
[ -f "$SCRATCH/bin/dc/xml/users_dc.xml" ] && grep -q alice "$SCRATCH/bin/dc/xml/users_dc.xml" && fail "a refused registration made an account"

# The binding is the module's whole saved configuration, and it replays.
console "config-view\nusers-view\nsave\n"
expect_file "$USERS_CFG" "$USERS_TEXT"
exit 0
