# "./run.sh demo --no-console" with the built program: every step line
# appears, both pings are answered, and afterwards no namespace, process or
# file of the demo is left and the host's network is as it was.
source "$(dirname "$0")/common.bash"
root=$(cd "$(dirname "$0")/../.." && pwd)

[ "$(id -u)" = 0 ] || { echo "skipped: the demo needs root" >&2; exit 77; }
if ! ip netns add "ovly$$-probe" 2>/dev/null; then
    echo "skipped: network namespaces refused here" >&2
    exit 77
fi
ip netns del "ovly$$-probe"
[ -c /dev/net/tun ] || { echo "skipped: no /dev/net/tun" >&2; exit 77; }

# Without root it refuses in one line, before building or making anything.
if command -v setpriv >/dev/null; then
    RC=0
    setpriv --reuid=65534 --regid=65534 --clear-groups bash "$root/scripts/demo.sh" --check >"$SCRATCH/out" 2>&1 || RC=$?
    [ "$RC" != 0 ] || fail "the demo ran without root"
    [ "$(wc -l <"$SCRATCH/out")" = 1 ] || { cat "$SCRATCH/out" >&2; fail "the refusal is not one line"; }
    expect_in "needs root"
fi

state() {
    ip -o addr show; ip route show table all; iptables -S 2>&1; md5sum /etc/hosts
}
state >"$SCRATCH/before"
[ ! -e "$root/build/demo" ] || fail "build/demo exists before the demo (another one running?)"

RC=0
(cd "$SCRATCH" && OVLY_DEMO_PROG=$PROG timeout 120 "$root/run.sh" demo --no-console) >"$SCRATCH/out" 2>"$SCRATCH/err" &
CHILD=$!
wait "$CHILD" || RC=$?
CHILD=
[ "$RC" = 0 ] || { cat "$SCRATCH/out" "$SCRATCH/err" >&2; fail "the demo ended with $RC"; }
cat "$SCRATCH/out"

for want in "stand-in server up" "A logged in: 203.0.113." "B logged in: 203.0.113." \
    "A -> B ping through the relay: " "direct path found" "A -> B ping direct: " \
    "host network unchanged"; do
    expect_in "$want"
done
grep -qE '^A -> B ping through the relay: [0-9.]+ ms$' "$SCRATCH/out" || fail "no time for the relayed ping"
grep -qE '^A -> B ping direct: [0-9.]+ ms' "$SCRATCH/out" || fail "no time for the direct ping"

[ ! -e "$root/build/demo" ] || fail "build/demo left behind"
pfx=$(sed -n 's/.*namespaces \(ovly[0-9]*-\)\*.*/\1/p' "$SCRATCH/out")
[ -n "$pfx" ] || fail "the demo did not name its namespaces"
! ip netns list | grep -q "^$pfx" || fail "namespaces $pfx* left behind"
! pgrep -f "$root/build/demo/" >/dev/null || fail "processes from build/demo left running"
state >"$SCRATCH/after"
diff "$SCRATCH/before" "$SCRATCH/after" >&2 || fail "the host's state changed"

# At A's console: "show vht" lists B as direct; Ctrl-C removes everything.
if /usr/bin/python3 -c 'import pexpect' 2>/dev/null; then
    RC=0
    OVLY_DEMO_PROG=$PROG timeout 120 /usr/bin/python3 - "$root/run.sh" >"$SCRATCH/con" 2>&1 <<'PY' || RC=$?
import os, sys, pexpect
c = pexpect.spawn("bash", [sys.argv[1], "demo"], encoding="utf-8", timeout=30)
c.logfile_read = sys.stdout
c.expect("Leave with")
c.expect("ovlyc-view>")
c.sendline("show vht")
c.expect(r"\n 203\.0\.113\.\d+ +198\.51\.100\.12 +\d+ +1 ")
c.expect("ovlyc-view>")
c.sendintr()
c.expect("stopped; removed: ")
c.expect(pexpect.EOF)
c.close()
sys.exit(0 if c.exitstatus == 130 else 1)
PY
    [ "$RC" = 0 ] || { cat "$SCRATCH/con" >&2; fail "the console session failed ($RC)"; }
    [ ! -e "$root/build/demo" ] || fail "build/demo left behind after Ctrl-C"
    pfx=$(sed -n 's/.*namespaces \(ovly[0-9]*-\)\*.*/\1/p' "$SCRATCH/con")
    [ -n "$pfx" ] && ! ip netns list | grep -q "^$pfx" || fail "namespaces $pfx* left behind after Ctrl-C"
    state >"$SCRATCH/after"
    diff "$SCRATCH/before" "$SCRATCH/after" >&2 || fail "the host's state changed"
fi
exit 0
