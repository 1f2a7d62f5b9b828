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
# The unprivileged user runs a copy from where it may read it.
if command -v setpriv >/dev/null; then
    shared_copy scripts/demo.sh
    RC=0
    (cd "$SHARED" && setpriv --reuid=65534 --regid=65534 --clear-groups bash scripts/demo.sh --check) \
        >"$SCRATCH/out" 2>&1 || RC=$?
    [ "$RC" != 0 ] || fail "the demo ran without root"
    [ "$(wc -l <"$SCRATCH/out")" = 1 ] || { cat "$SCRATCH/out" >&2; fail "the refusal is not one line"; }
    expect_in "needs root"
fi

state() {
    ip -o addr show; ip route show table all; iptables -S 2>&1; md5sum /etc/hosts
}

# A run that fails or is cut short must not leave its demo behind (whose
# build/demo would also fail the next run): the steps are asked to end and
# clean up, and whatever they leave within two minutes is removed here.
# DEMO_OUT is the output of the run in progress, which names its
# namespaces.
DEMO_OUT=
_demo_cleanup() {
    local pfx= pid ns i
    [ -n "$DEMO_OUT" ] || return 0
    for pid in $(pgrep -f "scripts/demo.sh $PROG"); do kill -TERM "$pid" 2>/dev/null; done
    for ((i = 0; i < 1200; i++)); do
        pgrep -f "scripts/demo.sh $PROG" >/dev/null || break
        sleep 0.1
    done
    for pid in $(pgrep -f "scripts/demo.sh $PROG") $(pgrep -f "$root/build/demo/"); do kill -KILL "$pid" 2>/dev/null; done
    pfx=$(sed -n 's/.*namespaces \(ovly[0-9]*-\)\*.*/\1/p' "$DEMO_OUT" 2>/dev/null | head -n 1)
    if [ -n "$pfx" ]; then
        for ns in $(ip netns list | awk '{ print $1 }' | grep "^$pfx"); do
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
            ip netns del "$ns" 2>/dev/null
        done
    fi
    rm -rf "$root/build/demo"
}
trap '_demo_cleanup; _e2e_cleanup' EXIT
state >"$SCRATCH/before"
[ ! -e "$root/build/demo" ] || fail "build/demo exists before the demo (another one running?)"

# gone OUT: after a run whose output is OUT, nothing of it is left and the
# host's network is as it was.
gone() {
    local pfx
    [ ! -e "$root/build/demo" ] || fail "build/demo left behind ($1)"
    pfx=$(sed -n 's/.*namespaces \(ovly[0-9]*-\)\*.*/\1/p' "$1")
    [ -n "$pfx" ] || fail "the demo did not name its namespaces ($1)"
    ! ip netns list | grep -q "^$pfx" || fail "namespaces $pfx* left behind ($1)"
    ! pgrep -f "$root/build/demo/" >/dev/null || fail "processes from build/demo left running ($1)"
    state >"$SCRATCH/after"
    diff "$SCRATCH/before" "$SCRATCH/after" >&2 || fail "the host's state changed ($1)"
    ! grep -q Traceback "$1" || { cat "$1" >&2; fail "a traceback ($1)"; }
}

RC=0
DEMO_OUT=$SCRATCH/out
# Bounds only end a run that already failed (every core busy with other
# work makes the sanitized daemons many times slower).
(cd "$SCRATCH" && OVLY_DEMO_PROG=$PROG timeout 600 "$root/run.sh" demo --no-console) >"$SCRATCH/out" 2>"$SCRATCH/err" &
CHILD=$!
wait "$CHILD" || RC=$?
CHILD=
[ "$RC" = 0 ] || { cat "$SCRATCH/out" "$SCRATCH/err" >&2; fail "the demo ended with $RC"; }
cat "$SCRATCH/out"

for want in "stand-in server up" "A logged in: 203.0.113." "B logged in: 203.0.113." \
    "A -> B ping through the relay: " "direct path found" "A -> B ping direct: " \
    "A publishes 127.0.0.1:8000 as TCP rule web1" "host network unchanged"; do
    expect_in "$want"
done
grep -qE '^A -> B ping through the relay: [0-9.]+ ms$' "$SCRATCH/out" || fail "no time for the relayed ping"
grep -qE '^A -> B ping direct: [0-9.]+ ms' "$SCRATCH/out" || fail "no time for the direct ping"
# One curl line for each rule, each answered by A's web server.
[ "$(grep -c '^  ip netns exec ovly[0-9]*-user curl ' "$SCRATCH/out")" = 2 ] || fail "not two curl lines"
[ "$(grep -c '^    answer: hello from A$' "$SCRATCH/out")" = 2 ] || fail "the curl lines' answers"
grep -qE '^  ip netns exec ovly[0-9]*-user curl --resolve www-[a-z0-9]+\.pn\.ovly\.test:80:198\.51\.100\.1 http://www-[a-z0-9]+\.pn\.ovly\.test/$' \
    "$SCRATCH/out" || fail "no curl line for the web rule's host name"
[ "$(tail -n 1 "$SCRATCH/out")" = "removed: daemons, stand-in server, namespaces, build/demo; host network unchanged" ] ||
    fail "the last line is not the closing one"
gone "$SCRATCH/out"

# At A's console, one run per way of leaving it: each ends with status 0 (steps
# killed outright: with theirs) and the closing line. In the first, "show
# vht" lists B as direct, the printed curl lines work from another terminal,
# and a second demo is refused while it runs.
/usr/bin/python3 -c 'import pexpect' 2>/dev/null || { echo "skipped: no pexpect for the console runs" >&2; exit 77; }
cat >"$SCRATCH/con.py" <<'PY'
import os, re, subprocess, sys, pexpect
run_sh, how = sys.argv[1], sys.argv[2]
c = pexpect.spawn("bash", [run_sh, "demo"], encoding="utf-8", timeout=400)
c.logfile_read = sys.stdout
want_status = 0
if how == "steps-ctrl-c":
    # Ctrl-C while the steps run: everything goes, without a traceback.
    c.expect("A logged in")
    c.sendintr()
    c.expect("stopped; removed: ")
elif how == "steps-killed":
    # Steps killed outright (no cleanup of their own): the front removes
    # what they left, says so, and ends with their status.
    c.expect(r"namespaces ovly(\d+)-\*")
    steps = int(c.match.group(1))
    c.expect("A logged in")
    os.kill(steps, 9)
    c.expect("stopped; removed: ")
    want_status = 137
else:
    c.expect("From another terminal:")
    c.expect("Leave with")
    curls = re.findall(r"(ip netns exec ovly\d+-user curl [^\r\n]*)", c.before)
    c.expect("ovlyc-view>")
    if how == "ctrl-c":
        c.sendline("show vht")
        c.expect(r"\n 203\.0\.113\.\d+ +198\.51\.100\.12 +\d+ +1 ")
        c.expect("ovlyc-view>")
        if len(curls) != 2:
            sys.exit("the console's help lists %d curl lines" % len(curls))
        for line in curls:
            got = subprocess.run(line.split() + ["-sS", "--max-time", "120"], capture_output=True, text=True)
            if got.stdout != "hello from A\n":
                sys.exit("%r answered %r %r" % (line, got.stdout, got.stderr))
        second = subprocess.run(["bash", run_sh, "demo", "--no-console"], capture_output=True, text=True, timeout=300)
        if second.returncode != 1 or "a demo is already running here" not in second.stderr:
            sys.exit("a second demo was not refused: %d %r" % (second.returncode, second.stderr))
        if not os.path.isdir(os.environ["DEMO_DIR"]):
            sys.exit("the second demo removed the first one's directory")
        c.sendline("show status")
        c.expect("ovlyc-view>")
        c.sendintr()
    elif how == "ctrl-d":
        c.sendeof()
    else:
        # "quit" up to user-view, then "quit force" or "quit" and "y".
        for want in ("config-view>", "user-view>"):
            c.sendline("quit")
            c.expect(want)
        if how == "quit-force":
            c.sendline("quit force")
        else:
            c.sendline("quit")
            c.expect("y/n")
            c.sendline("y")
    c.expect("removed: daemons, stand-in server, namespaces, build/demo; host network unchanged")
c.expect(pexpect.EOF)
c.close()
print("\nstatus %s" % c.exitstatus)
sys.exit(0 if c.exitstatus == want_status else 1)
PY
for how in ctrl-c quit-force quit ctrl-d steps-ctrl-c steps-killed; do
    RC=0
    DEMO_OUT=$SCRATCH/con
    OVLY_DEMO_PROG=$PROG DEMO_DIR=$root/build/demo timeout 900 /usr/bin/python3 "$SCRATCH/con.py" "$root/run.sh" "$how" \
        >"$SCRATCH/con" 2>&1 || RC=$?
    [ "$RC" = 0 ] || { cat "$SCRATCH/con" >&2; fail "leaving by $how: the session failed ($RC)"; }
    gone "$SCRATCH/con"
done
exit 0
