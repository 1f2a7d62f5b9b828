# Headless Chromium logs in to the web center through a fixture page (fetch
# to "/login.cgi", then "/request.cgi") and shows a command's output; the
# session cookie stays out of the page's scripts and is HttpOnly with
# SameSite Strict. Everything runs in a network namespace of the test's own.
source "$(dirname "$0")/common.bash"
HERE=$(cd "$(dirname "$0")" && pwd)

if [ "${OVLY_IN_NETNS:-}" != 1 ]; then
    command -v unshare >/dev/null && command -v ss >/dev/null && command -v ip >/dev/null ||
        { echo "skipped: unshare, ss or ip missing" >&2; exit 77; }
    [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] && /usr/bin/python3 -c 'import selenium' 2>/dev/null ||
        { echo "skipped: chromium, chromium-driver or python3-selenium missing (test package list of scripts/deps.sh)" >&2; exit 77; }
    unshare -n true 2>/dev/null || { echo "skipped: no network namespace here" >&2; exit 77; }
    rerun_in unshare -n
fi
ip link set lo up || fail "lo"

PORT=18095
WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
WC_CFG=$SCRATCH/bin/conf_dft/save/webcenter/config.cfg
LU_CFG=$SCRATCH/bin/conf_dft/save/localuser/config.cfg
WEB=$SCRATCH/bin/conf_dft/plug/webcenter/web
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$WC_CFG")" "$(dirname "$LU_CFG")" "$WEB"
cp "$HERE/webcenter/login.htm" "$WEB/login.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$WS_CFG"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        need login\r\n        quit\r\n    quit\r\n' >"$WC_CFG"
# bcrypt of "pw" at cost 4.
printf 'config-view\r\n    localuser-view\r\n        local-user webop\r\n            password cipher $2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW\r\n            type web  \r\n            quit\r\n        quit\r\n    quit\r\n' >"$LU_CFG"

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
for i in $(seq 1 200); do
    ss -Htln "sport = :$PORT" 2>/dev/null | grep -q . && break
    sleep 0.05
done
ss -Htln "sport = :$PORT" | grep -q . || fail "port $PORT does not listen: $(cat "$SCRATCH/daemon.out")"

mkdir -p "$SCRATCH/chromium"
HOME=$SCRATCH timeout 120 /usr/bin/python3 "$HERE/webcenter/browser.py" "http://127.0.0.1:$PORT/login.htm" "$SCRATCH/chromium" \
    >"$SCRATCH/browser.out" 2>&1 || { cat "$SCRATCH/browser.out" >&2; fail "the browser run failed"; }
cat "$SCRATCH/browser.out"

kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
[ "$RC" = 0 ] || fail "daemon status $RC"
exit 0
