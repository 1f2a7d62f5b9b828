# The web center page that ./run.sh installs, in headless Chromium: the
# daemon in a prepared run directory serves it at "/", and a user logs in,
# runs a command line chained with ';', sees its answer and logs out.
# Everything runs in a network namespace of the test's own.
source "$(dirname "$0")/common.bash"
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

need_browser
in_own_netns curl

source "$ROOT/scripts/run_dir.sh"
RUN=$SCRATCH/run
ovly_prepare_run_dir "$PROG" "$RUN" || fail "prepare"

PORT=18096
mkdir -p "$RUN/conf_dft/save/ws" "$RUN/conf_dft/save/webcenter" "$RUN/conf_dft/save/localuser"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$RUN/conf_dft/save/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        need login\r\n        quit\r\n    quit\r\n' >"$RUN/conf_dft/save/webcenter/config.cfg"
# bcrypt of "pw" at cost 4.
printf 'config-view\r\n    localuser-view\r\n        local-user webop\r\n            password cipher $2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW\r\n            type web  \r\n            quit\r\n        quit\r\n    quit\r\n' >"$RUN/conf_dft/save/localuser/config.cfg"

(cd "$RUN" && exec ./ovlyc -f >"$SCRATCH/daemon.out" 2>&1) &
CHILD=$!
wait_listen "$PORT" 600

# "/" leads to the page.
curl -sS -m 20 -L -o "$SCRATCH/got" "http://127.0.0.1:$PORT/" || fail "curl /"
cmp -s "$ROOT/apps/webcenter/web/index.htm" "$SCRATCH/got" || fail "\"/\" does not lead to the page: $(head -c 300 "$SCRATCH/got")"

browser_run 600 "$HERE/webcenter/page.py" "http://127.0.0.1:$PORT/index.htm"

stop_daemon
exit 0
