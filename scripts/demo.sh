#!/usr/bin/env bash
# The overlay on one machine: two daemons (A and B) and the stand-in
# registration server/relay of tests/peer, each in a network namespace of its
# own, log in and ping each other through the relay and then directly.
# Everything lives in build/demo and in namespaces "ovly<pid>-*" and is
# removed on leaving, Ctrl-C or SIGTERM; the host's own network is never
# touched (no namespace has a default route, the daemons read private hosts
# files).
#
#   scripts/demo.sh --check                # only whether it can run here
#   scripts/demo.sh PROGRAM [--no-console] # run with this program
#
# Started by `./run.sh demo`. OVLY_DEMO_NO_CONSOLE=1 is --no-console.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)

refuse() {
    echo "ovlyc demo: $*" >&2
    exit 1
}

# One line and a non-zero status when it cannot run; nothing is made.
preflight() {
    [ "$(uname -s)" = Linux ] || refuse "needs Linux network namespaces"
    [ "$(id -u)" = 0 ] || refuse "needs root to create network namespaces (try: sudo ./run.sh demo)"
    command -v ip >/dev/null || refuse "needs the ip command (iproute2)"
    local probe="ovly$$-probe"
    ip netns add "$probe" 2>/dev/null || refuse "network namespaces are refused here (a container without CAP_SYS_ADMIN?)"
    ip netns del "$probe"
    [ -c /dev/net/tun ] || refuse "needs /dev/net/tun"
}

if [ "${1:-}" = --check ]; then
    preflight
    exit 0
fi

prog=${1:-}
[ -n "$prog" ] && [ -x "$prog" ] || refuse "no program given"
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
shift
console=1
[ "${OVLY_DEMO_NO_CONSOLE:-}" = 1 ] && console=
for a in "$@"; do
    case $a in
    --no-console) console= ;;
    *) refuse "unknown option $a (only --no-console)" ;;
    esac
done
preflight
for t in unshare mount ping; do
    command -v "$t" >/dev/null || refuse "needs the $t command"
done

started=$(date +%s%N)
step() { echo "$*"; }

# A demo stopped outright leaves its directory; its namespaces are swept by
# the harness (their owner's pid is gone).
demo_dir=$root/build/demo
rm -rf "$demo_dir"
export OVLY_SCRATCH=$demo_dir
set -- "$prog"
source "$root/tests/e2e/ovly_netns.bash"

# Stopped early (Ctrl-C, SIGTERM, a failed step): the harness's exit trap
# removes everything; say so.
finished=
_demo_exit() {
    _ovly_exit
    [ -n "$finished" ] || echo "stopped; removed: daemons, stand-in server, namespaces, build/demo" >&2
}
trap _demo_exit EXIT

# The harness's failures name the test; here they end the demo the same way
# (cleanup through the exit trap).
fail() {
    echo "ovlyc demo failed: $*" >&2
    exit 1
}

ovly_host_snapshot
step "ovlyc demo: working in build/demo and namespaces ${OVLY_NS_PREFIX}*; Ctrl-C removes everything"
ovly_net_up
ovly_ns_add a 198.51.100.11
ovly_ns_add b 198.51.100.12
ovly_client_dir a
ovly_client_dir b
ovly_peer_start
step "stand-in server up: registration 198.51.100.1:$OVLY_REG_PORT, relay :$OVLY_RELAY_PORT"

ovly_console_start a
ovly_console_start b
ovly_console a config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_console b config-view ovlyc-view registered-user "user bob" "password simple secret" start quit quit

online() { [ -n "$(ovly_tunnel_of "$1")" ]; }
on_device() { ip -n "$(_ovly_ns "$1")" -br addr | grep -qE " ${2//./\\.}[ /]"; }
ovly_wait 20 "A online" online 198.51.100.11
TA=$(ovly_tunnel_of 198.51.100.11)
ovly_wait 10 "A's tunnel address on its device" on_device a "$TA"
step "A logged in: $TA"
ovly_wait 20 "B online" online 198.51.100.12
TB=$(ovly_tunnel_of 198.51.100.12)
ovly_wait 10 "B's tunnel address on its device" on_device b "$TB"
step "B logged in: $TB"

# The first packet to B goes through the relay while it asks the server
# about B; the server then has both sides probe each other directly.
relayed() { grep -c '"dir": "in".*"type": 0,' "$OVLY_PEER_LOG"; }
ping_ms() { sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$1" | head -n 1; }
avg_ms() { sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p' "$1"; }
before=$(relayed)
ok=
for i in 1 2 3; do
    if ovly_in a ping -n -c 1 -W 2 "$TB" >"$SCRATCH/ping1" 2>&1; then
        ok=1
        break
    fi
done
[ -n "$ok" ] || { cat "$SCRATCH/ping1" >&2; ovly_dump; fail "no answer from B to A's ping"; }
if [ "$(relayed)" -gt "$before" ]; then
    step "A -> B ping through the relay: $(ping_ms "$SCRATCH/ping1") ms"
else
    step "A -> B ping: $(ping_ms "$SCRATCH/ping1") ms"
fi

direct() { ovly_console a "show vht"; sleep 0.3; grep -qE " $TB +198\\.51\\.100\\.12 +[0-9]+ +1 " "$SCRATCH/a/out"; }
ovly_wait 10 "A's path to B marked direct in \"show vht\"" direct
step "direct path found: A reaches B at 198.51.100.12"

before=$(relayed)
ovly_in a ping -n -c 5 -i 0.2 -W 2 "$TB" >"$SCRATCH/ping2" 2>&1 || { cat "$SCRATCH/ping2" >&2; fail "no answer on the direct path"; }
if [ "$(relayed)" = "$before" ]; then
    step "A -> B ping direct: $(avg_ms "$SCRATCH/ping2") ms (the relay carried none of it)"
else
    step "A -> B ping: $(avg_ms "$SCRATCH/ping2") ms (some went through the relay)"
fi
step "ready after $((($(date +%s%N) - started) / 1000000000)) s"

finish() {
    ovly_console a "quit force" 2>/dev/null
    ovly_console b "quit force" 2>/dev/null
    ovly_cleanup
    ovly_host_check
    rm -rf "$SCRATCH"
    finished=1
    step "removed: daemons, stand-in server, namespaces, build/demo; host network unchanged"
}

if [ -z "$console" ]; then
    finish
    exit 0
fi

cat <<EOF

You are at A's console (ovlyc -c in A's namespace, in ovlyc-view). Try:
  show status     A's login and tunnel address
  show vht        the peers A knows; B ($TB) with direct path 1
  show route      the routes through the overlay
From another terminal: ip netns exec ${OVLY_NS_PREFIX}a ping $TB
Leave with Ctrl-D or Ctrl-C (or "quit" up to user-view, then "quit force");
everything is then removed.

EOF
# The console's output goes on the terminal from here on; typed lines go
# into A's console until A ends or the input does.
from=$(($(stat -c %s "$SCRATCH/a/out") + 1))
tail -c "+$from" -f --pid="$OVLY_PID_a" "$SCRATCH/a/out" &
OVLY_PIDS+=($!)
ovly_console a ""
while kill -0 "$OVLY_PID_a" 2>/dev/null && IFS= read -r -e line; do
    ovly_console a "$line"
    sleep 0.3
done
echo
finish
