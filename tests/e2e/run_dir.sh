# The run directory that ./run.sh prepares: the program, and the overlay's
# web page installed where the daemon serves it from, once; a copy the user
# has edited is never overwritten. The daemon started there serves the page
# (in a network namespace of the test's own).
source "$(dirname "$0")/common.bash"
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

in_own_netns curl

source "$ROOT/scripts/run_dir.sh"
SRC=$ROOT/ovlyc/web/index.htm
RUN=$SCRATCH/run
PAGE=$RUN/conf_dft/plug/ovlyc/web/index.htm

ovly_prepare_run_dir "$PROG" "$RUN" || fail "prepare"
cmp -s "$PROG" "$RUN/ovlyc" || fail "the program is not in the run directory"
[ -x "$RUN/ovlyc" ] || fail "the program is not executable"
cmp -s "$SRC" "$PAGE" || fail "the page is not installed"
[ "$(stat -c %a "$RUN/conf_dft")" = 700 ] || fail "conf_dft mode $(stat -c %a "$RUN/conf_dft")"
[ "$(stat -c %a "$RUN/conf_dft/plug/ovlyc")" = 700 ] || fail "plug mode $(stat -c %a "$RUN/conf_dft/plug/ovlyc")"
[ "$(stat -c %a "$PAGE")" = 644 ] || fail "page mode $(stat -c %a "$PAGE")"

# Prepared again (the next ./run.sh): the user's page stays, the program is
# replaced.
printf '<p>my own page</p>\n' >"$PAGE"
printf 'old program' >"$RUN/ovlyc"
ovly_prepare_run_dir "$PROG" "$RUN" || fail "prepare again"
[ "$(cat "$PAGE")" = '<p>my own page</p>' ] || fail "the edited page was overwritten"
cmp -s "$PROG" "$RUN/ovlyc" || fail "the program was not replaced"
rm -f "$PAGE"
ovly_prepare_run_dir "$PROG" "$RUN" || fail "prepare after removal"
cmp -s "$SRC" "$PAGE" || fail "a removed page is not installed again"
[ -z "$(find "$RUN" -name '*.new')" ] || fail "temporaries left: $(find "$RUN" -name '*.new')"

# The daemon in the run directory serves the page on a web service that the
# overlay's API is bound to.
PORT=18098
mkdir -p "$RUN/conf_dft/save/ws" "$RUN/conf_dft/save/ovlyc"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service ovl\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$RUN/conf_dft/save/ws/config.cfg"
printf 'config-view\r\n    ovlyc-view\r\n        webapi bind ws-service ovl\r\n        quit\r\n    quit\r\n' >"$RUN/conf_dft/save/ovlyc/config.cfg"
(cd "$RUN" && exec ./ovlyc -f >"$SCRATCH/daemon.out" 2>&1) &
CHILD=$!
for i in $(seq 1 200); do
    ss -Htln "sport = :$PORT" 2>/dev/null | grep -q . && break
    sleep 0.05
done
ss -Htln "sport = :$PORT" | grep -q . || fail "port $PORT does not listen: $(cat "$SCRATCH/daemon.out")"
curl -sS -m 10 -o "$SCRATCH/got" "http://127.0.0.1:$PORT/index.htm" || fail "curl"
cmp -s "$SRC" "$SCRATCH/got" || fail "the served page differs: $(head -c 300 "$SCRATCH/got")"
echo ok
