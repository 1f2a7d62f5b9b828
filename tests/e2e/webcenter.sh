# The web center in a network namespace of the test's own: curl with a
# cookie jar logs in and out against local users, runs commands through
# "/request.cgi", meets the ten-session limit and the JSONP probe, and is
# refused from a non-loopback address once "need login" is off. A slow
# login check does not hold up other connections.
source "$(dirname "$0")/common.bash"

in_own_netns curl
# A second address on a veth pair inside this namespace: a client that is
# not on loopback.
ip link add wc0 type veth peer name wc1 || fail "veth"
ip addr add 198.51.100.1/24 dev wc0 && ip addr add 198.51.100.2/24 dev wc1 || fail "addresses"
ip link set wc0 up && ip link set wc1 up || fail "links up"

PORT=18093
WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
WC_CFG=$SCRATCH/bin/conf_dft/save/webcenter/config.cfg
LU_CFG=$SCRATCH/bin/conf_dft/save/localuser/config.cfg
WEB=$SCRATCH/bin/conf_dft/plug/webcenter/web
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$WC_CFG")" "$(dirname "$LU_CFG")" "$WEB"
printf 'the web center\n' >"$WEB/index.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 0.0.0.0\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$WS_CFG"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        need login\r\n        quit\r\n    quit\r\n' >"$WC_CFG"
# bcrypt of "pw" at cost 4, so that a dozen logins stay quick; and a cost
# of 18 for an account whose check takes long enough to watch.
FAST='$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW'
SLOW='$2b$18$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW'
{
    printf 'config-view\r\n    localuser-view\r\n'
    for u in webop u1 u2 u3 u4 u5 u6 u7 u8 u9 u10; do
        printf '        local-user %s\r\n            password cipher %s\r\n            type web  \r\n            quit\r\n' "$u" "$FAST"
    done
    printf '        local-user slow\r\n            password cipher %s\r\n            type web  \r\n            quit\r\n' "$SLOW"
    printf '        quit\r\n    quit\r\n'
} >"$LU_CFG"

start_daemon
wait_listen "$PORT"

BASE=http://127.0.0.1:$PORT
JAR=$SCRATCH/jar

# get URL [CURL OPTIONS]: the body, with the jar's cookies.
get() {
    local url=$1
    shift
    curl -sS -b "$JAR" "$@" "$BASE$url"
}
login() { curl -sS -b "$JAR" -c "$JAR" -D "$SCRATCH/h" --data "UserName=$1&Password=$2" "$BASE/login.cgi"; }
status() { curl -sS -b "$JAR" -o /dev/null -w '%{http_code}' "$@"; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }

# Logged out: the online check fails and commands are redirected.
expect_eq "$(get /checkonline.cgi)" '{"error":"Failed"}' "checkonline before login"
expect_eq "$(status "$BASE/request.cgi?_do=cmd.show&cmd=show+this")" 302 "request before login"
expect_eq "$(login webop nope)" '{"error":"Fail", "reason":"Auth failed"}' "bad password"
grep -q '^Set-Cookie' "$SCRATCH/h" && fail "a failed login set a cookie"

expect_eq "$(login webop pw)" '{"result":"Success"}' "login"
grep -Eq $'^Set-Cookie: userid=[^;]{31}; path=/; HttpOnly; SameSite=Strict\r$' "$SCRATCH/h" || fail "cookie: $(cat "$SCRATCH/h")"
grep -q $'^Content-Length: 20\r$' "$SCRATCH/h" || fail "length: $(cat "$SCRATCH/h")"
FIRST=$(grep '^Set-Cookie' "$SCRATCH/h")
expect_eq "$(login webop pw)" '{"result":"Success"}' "second login"
expect_eq "$(grep '^Set-Cookie' "$SCRATCH/h")" "$FIRST" "second login's cookie"

expect_eq "$(get /checkonline.cgi)" '{"result":"Success"}' "checkonline"
out=$(get "/request.cgi?_do=cmd.show&cmd=config-view%3Bwebcenter-view%3Bshow+status")
[[ "$out" == *'"data":'*'WsService:wc\r\nNeedLogin:true"'* ]] || fail "cmd.show: $out"

expect_eq "$(get /logout.cgi)" '{"result":"Success"}' "logout"
expect_eq "$(get /checkonline.cgi)" '{"error":"Failed"}' "checkonline after logout"
expect_eq "$(status "$BASE/request.cgi?_do=cmd.show&cmd=show+this")" 302 "request after logout"

# Ten sessions at most.
for u in webop u1 u2 u3 u4 u5 u6 u7 u8 u9; do
    expect_eq "$(login $u pw)" '{"result":"Success"}' "login $u"
done
expect_eq "$(login u10 pw)" '{"error":"Fail", "reason":"Reach the max user number"}' "eleventh user"

# The JSONP probe answers a plain name only; anything else gets no reply.
curl -sS -D "$SCRATCH/h" -o "$SCRATCH/body" "$BASE/checkserviceon.cgi?callback=cb" || fail "jsonp"
expect_eq "$(cat "$SCRATCH/body")" 'cb({"result":1})' "jsonp body"
grep -q '^Content-Length' "$SCRATCH/h" && fail "jsonp has a length: $(cat "$SCRATCH/h")"
code=$(curl -sS -m 2 -o /dev/null -w '%{http_code}' "$BASE/checkserviceon.cgi?callback=a(b" 2>/dev/null)
expect_eq "$code" 000 "jsonp with a parenthesis"

# A login whose check takes long does not hold up a static file on another
# connection: the file is answered while the check still runs (the order
# of events, not a time, so a busy machine cannot fail it; the time it
# takes is measured by bench/web_pwcheck_bench.sh).

# bcrypt_ticks: the processor time (clock ticks) of the thread that runs
# the checks.
bcrypt_ticks() {
    local t
    for t in /proc/"$CHILD"/task/*; do
        [ "$(cat "$t/comm" 2>/dev/null)" = WsBcrypt ] || continue
        awk '{ print $14 + $15 }' "$t/stat" 2>/dev/null
        return 0
    done
    echo 0
}
BASE_TICKS=$(bcrypt_ticks)
curl -sS -m 600 --data 'UserName=slow&Password=pw' "$BASE/login.cgi" >"$SCRATCH/slow.out" 2>&1 &
SLOWPID=$!
# The check has begun once that thread has worked for a tenth of a second
# more (the quick checks above took a millisecond each).
checking() { [ $(($(bcrypt_ticks) - BASE_TICKS)) -ge 10 ]; }
for i in $(seq 1 2400); do
    checking && break
    sleep 0.05
done
checking || fail "the slow login's check never started"
expect_eq "$(curl -sS -m 120 "$BASE/index.htm")" 'the web center' "static file during a check"
kill -0 "$SLOWPID" 2>/dev/null || fail "the static file was answered only after the slow check: $(cat "$SCRATCH/slow.out")"
kill "$SLOWPID" 2>/dev/null
wait "$SLOWPID" 2>/dev/null

# Without need login only loopback runs commands; with an account of the web
# type, config-view needs a session. The switch is a command through the
# interface itself.
out=$(get "/request.cgi?_do=cmd.run&cmd=config-view%3Bwebcenter-view%3Bno+need+login")
[[ "$out" == *'"result":'*'"Success"'* ]] || fail "no need login: $out"
rm -f "$JAR"
out=$(get "/request.cgi?_do=cmd.run&cmd=config-view%3Bwebcenter-view%3Bshow+status")
[[ "$out" == *'"error":'*'Log in through the web center first.'* ]] || fail "config-view without a session: $out"
out=$(get "/request.cgi?_do=cmd.show&cmd=show+this")
[[ "$out" == *'"data":'* ]] || fail "loopback cmd.show: $out"
# Without the login of config-view even "all" shows no hash.
out=$(get "/request.cgi?_do=cmd.show&cmd=show+this+all")
[[ "$out" == *'password *'* && "$out" != *'$2b$'* ]] || fail "loopback show this all without a session: $out"
code=$(curl -sS -o /dev/null -w '%{http_code}' --interface 198.51.100.2 "http://198.51.100.1:$PORT/request.cgi?_do=cmd.show&cmd=show+this")
expect_eq "$code" 302 "a client from 198.51.100.2"
expect_eq "$(curl -sS --interface 198.51.100.2 "http://198.51.100.1:$PORT/checkonline.cgi")" '{"error":"Failed"}' "checkonline from 198.51.100.2"

# The daemon finishes the slow check before it ends.
stop_daemon 300
exit 0
