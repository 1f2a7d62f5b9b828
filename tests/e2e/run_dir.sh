# The run directory that ./run.sh prepares: the program, and the web pages
# of the overlay and of the web center installed where the daemon serves
# them from, once; a copy the user has edited is never overwritten. The daemon started there serves the page
# (in a network namespace of the test's own).
source "$(dirname "$0")/common.bash"
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

in_own_netns curl

source "$ROOT/scripts/run_dir.sh"
SRC=$ROOT/ovlyc/web/index.htm
RUN=$SCRATCH/run
PAGE=$RUN/conf_dft/plug/ovlyc/web/index.htm
# Each page: its source, where it is installed.
PAGES=("$SRC $PAGE" "$ROOT/apps/webcenter/web/index.htm $RUN/conf_dft/plug/webcenter/web/index.htm")

ovly_prepare_run_dir "$PROG" "$RUN" || fail "prepare"
cmp -s "$PROG" "$RUN/ovlyc" || fail "the program is not in the run directory"
[ -x "$RUN/ovlyc" ] || fail "the program is not executable"
[ "$(stat -c %a "$RUN/conf_dft")" = 700 ] || fail "conf_dft mode $(stat -c %a "$RUN/conf_dft")"
for p in "${PAGES[@]}"; do
    set -- $p
    cmp -s "$1" "$2" || fail "$2 is not installed"
    plug=${2%/web/index.htm}
    [ "$(stat -c %a "$plug")" = 700 ] || fail "$plug mode $(stat -c %a "$plug")"
    [ "$(stat -c %a "$2")" = 644 ] || fail "$2 mode $(stat -c %a "$2")"
done

# Prepared again (the next ./run.sh): the user's pages stay, the program is
# replaced.
for p in "${PAGES[@]}"; do
    set -- $p
    printf '<p>my own page</p>\n' >"$2"
done
printf 'old program' >"$RUN/ovlyc"
ovly_prepare_run_dir "$PROG" "$RUN" || fail "prepare again"
for p in "${PAGES[@]}"; do
    set -- $p
    [ "$(cat "$2")" = '<p>my own page</p>' ] || fail "the edited $2 was overwritten"
    rm -f "$2"
done
cmp -s "$PROG" "$RUN/ovlyc" || fail "the program was not replaced"
ovly_prepare_run_dir "$PROG" "$RUN" || fail "prepare after removal"
for p in "${PAGES[@]}"; do
    set -- $p
    cmp -s "$1" "$2" || fail "a removed $2 is not installed again"
done
[ -z "$(find "$RUN" -name '*.new')" ] || fail "temporaries left: $(find "$RUN" -name '*.new')"

# The daemon in the run directory serves the page on a web service that the
# overlay's API is bound to.
PORT=18098
mkdir -p "$RUN/conf_dft/save/ws" "$RUN/conf_dft/save/ovlyc"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service ovl\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$RUN/conf_dft/save/ws/config.cfg"
printf 'config-view\r\n    ovlyc-view\r\n        webapi bind ws-service ovl\r\n        quit\r\n    quit\r\n' >"$RUN/conf_dft/save/ovlyc/config.cfg"
(cd "$RUN" && exec ./ovlyc -f >"$SCRATCH/daemon.out" 2>&1) &
CHILD=$!
wait_listen "$PORT"
curl -sS -m 10 -o "$SCRATCH/got" "http://127.0.0.1:$PORT/index.htm" || fail "curl"
cmp -s "$SRC" "$SCRATCH/got" || fail "the served page differs: $(head -c 300 "$SCRATCH/got")"
echo ok
