#!/usr/bin/env bash
# The overlay on one machine: two daemons (A and B) and the stand-in
# registration server, relay and public node of tests/peer, each in a
# network namespace of its own, log in and ping each other through the relay
# and then directly; A publishes a small web server through the public node
# (a TCP rule and a web rule) and an outside user's namespace reaches it
# with curl. Everything lives in build/demo and in namespaces "ovly<pid>-*"
# and is removed on leaving, Ctrl-C or SIGTERM; the host's own network is
# never touched (no namespace has a default route, the daemons read private
# hosts files).
#
#   scripts/demo.sh --check                # only whether it can run here
#   scripts/demo.sh PROGRAM [--no-console] # run with this program
#
# Started by `./run.sh demo`. OVLY_DEMO_NO_CONSOLE=1 is --no-console.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
lock_file=$root/build/.demo.lock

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
    # A second demo would remove the first one's directory under its
    # daemons; the running one holds the lock until it has cleaned up.
    if [ -e "$lock_file" ] && ! flock -n "$lock_file" true; then
        refuse "a demo is already running here"
    fi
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

# The front: holds the lock, and runs the steps in a session of their own,
# so that Ctrl-C reaches this shell alone. A stop asks the steps' whole
# process group to end (each helper, ping or curl with it), waits until
# their cleanup has run and said so, and counts as a normal end.
if [ -z "${OVLY_DEMO_STEPS:-}" ]; then
    preflight
    for t in unshare mount ping setsid flock; do
        command -v "$t" >/dev/null || refuse "needs the $t command"
    done
    mkdir -p "$root/build"
    exec {lock_fd}>>"$lock_file"
    flock -n "$lock_fd" || refuse "a demo is already running here"
    args=()
    [ -n "$console" ] || args+=(--no-console)
    OVLY_DEMO_STEPS=$lock_fd setsid bash "$0" "$prog" "${args[@]}" 0<&0 &
    steps=$!
    stopped=
    stop() {
        [ -z "$stopped" ] || return 0
        stopped=1
        kill -TERM -- "-$steps" 2>/dev/null
    }
    trap stop INT TERM HUP
    # A write to a closed terminal must not end this shell before the steps.
    trap '' PIPE
    while kill -0 "$steps" 2>/dev/null; do
        wait "$steps"
    done
    wait "$steps"
    rc=$?
    # The steps clean up on their way out; steps ended outright leave it
    # here (their namespaces are named after their process id). The
    # closing line comes from here, so it is said whatever ended them.
    if [ -n "$stopped" ] || [ "$rc" != 0 ]; then
        nss=$(ip netns list | sed -n "s/^\(ovly$steps-[A-Za-z0-9_]*\).*/\1/p")
        for ns in $nss; do
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
        done
        # Killed is not yet gone: on a busy machine a process can take
        # seconds to end, and the closing line must be true when it is said.
        for ((i = 0; i < 600; i++)); do
            left=$(for ns in $nss; do ip netns pids "$ns" 2>/dev/null; done)
            [ -n "$left" ] || break
            sleep 0.1
        done
        [ -z "$left" ] || echo "ovlyc demo: processes ${left//$'\n'/ } have not ended after 60 s" >&2
        for ns in $nss; do ip netns del "$ns" 2>/dev/null; done
        rm -rf "$root/build/demo"
        echo "stopped; removed: daemons, stand-in server, namespaces, build/demo"
    fi
    [ -z "$stopped" ] || exit 0
    exit "$rc"
fi

# ---- the steps ----------------------------------------------------------------

# The lock stays with the front alone: a daemon that outlived the demo must
# not keep the next one out.
exec {OVLY_DEMO_STEPS}>&-
# A console or daemon that has ended makes writes to it fail, not end the
# demo before its cleanup.
trap '' PIPE
for t in python3 curl iptables; do
    command -v "$t" >/dev/null || refuse "needs the $t command"
done

started=$(date +%s%N)
step() { echo "$*"; }

# A demo stopped outright leaves its directory (the lock says none runs).
demo_dir=$root/build/demo
rm -rf "$demo_dir"
export OVLY_SCRATCH=$demo_dir
set -- "$prog"
source "$root/tests/e2e/ovly_netns.bash"

# Every end (leaving the console, Ctrl-C, SIGTERM, a failed step) comes
# here: the harness's exit trap removes everything; the front says so.
trap _ovly_exit EXIT

# The harness's failures name the test; here they end the demo the same way
# (cleanup through the exit trap).
fail() {
    echo "ovlyc demo failed: $*" >&2
    exit 1
}

PN=pn.ovly.test
PN_IP=$OVLY_REG_IP
WEB_PORT=8000
USER_NS=$(_ovly_ns user)

ovly_host_snapshot
step "ovlyc demo: working in build/demo and namespaces ${OVLY_NS_PREFIX}*; Ctrl-C removes everything"
ovly_net_up
ovly_ns_add a 198.51.100.11
ovly_ns_add b 198.51.100.12
ovly_ns_add user 198.51.100.50
ovly_client_dir a
ovly_client_dir b
# The public node's fronts: TCP rules' public ports reach the client as
# inner TCP through the node's TUN device (front_pnx), web rules' host
# names as reliable-UDP conversations (front_kcp, port 80).
ovly_peer_start --pn-domain "$PN" --plugin "$OVLY_PEER_DIR/front_kcp.py" --plugin "$OVLY_PEER_DIR/front_pnx.py" \
    --plugin-opt pnx_addr=203.0.113.1 --plugin-opt pnx_route=203.0.113.200/32
# A public port on the node's own address goes to the TUN device, as a
# node's kernel would hand it to its front.
ip netns exec "$(_ovly_ns peer)" sysctl -qw net.ipv4.ip_forward=1 || fail "forwarding in the peer's namespace"
ip netns exec "$(_ovly_ns peer)" iptables -t nat -A PREROUTING -d "$PN_IP" -p tcp --dport 30000:39999 \
    -j DNAT --to-destination 203.0.113.200 || fail "the public ports' DNAT rule in the peer's namespace"
step "stand-in server up: registration $PN_IP:$OVLY_REG_PORT, relay :$OVLY_RELAY_PORT, public node $PN (:$OVLY_PN_PORT)"

# A's small web server, the service it publishes.
mkdir -p "$SCRATCH/www"
printf 'hello from A\n' >"$SCRATCH/www/index.html"
OVLY_EXEC=exec ovly_in a "$OVLY_PY" -m http.server "$WEB_PORT" --bind 127.0.0.1 --directory "$SCRATCH/www" \
    >"$SCRATCH/www.out" 2>&1 &
OVLY_PIDS+=($!)

# A runs on a terminal of its own whose console the user gets at the end;
# B's console is a FIFO.
mkfifo "$SCRATCH/a.in"
(cd "$SCRATCH/a/launch" && OVLY_EXEC=exec ovly_in a "$OVLY_PY" "$root/scripts/demo_console.py" \
    "$SCRATCH/a/out" "$SCRATCH/a.in" "/proc/$$/fd/0" "/proc/$$/fd/1" -- "$SCRATCH/a/bin/ovlyc" -c) \
    </dev/null >/dev/null 2>"$SCRATCH/a/console.err" &
OVLY_PIDS+=($!)
OVLY_PID_a=$!
exec {OVLY_CON_a}>"$SCRATCH/a.in"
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

# since LINE PATTERN: A's output from line LINE on matches PATTERN (grep -E).
since() { sed -n "$1,\$p" "$SCRATCH/a/out" | grep -E -- "$2"; }
mark() { echo $(($(wc -l <"$SCRATCH/a/out") + 1)); }
direct() {
    local m
    m=$(mark)
    ovly_console a "show vht"
    sleep 0.3
    since "$m" " $TB +198\\.51\\.100\\.12 +[0-9]+ +1 " >/dev/null
}
ovly_wait 10 "A's path to B marked direct in \"show vht\"" direct
step "direct path found: A reaches B at 198.51.100.12"

before=$(relayed)
ovly_in a ping -n -c 5 -i 0.2 -W 2 "$TB" >"$SCRATCH/ping2" 2>&1 || { cat "$SCRATCH/ping2" >&2; fail "no answer on the direct path"; }
if [ "$(relayed)" = "$before" ]; then
    step "A -> B ping direct: $(avg_ms "$SCRATCH/ping2") ms (the relay carried none of it)"
else
    step "A -> B ping: $(avg_ms "$SCRATCH/ping2") ms (some went through the relay)"
fi

# ---- A publishes its web server ---------------------------------------------------

ovly_wait 10 "A's web server" ovly_in a curl -sf -o /dev/null "http://127.0.0.1:$WEB_PORT/"
ovly_wait 20 "A at the public node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console a "public-service tcp web1 127.0.0.1:$WEB_PORT -e" "public-service web rule www -p $WEB_PORT -H"
# The node answers the TCP rule with its public port.
tcp_port() {
    local m
    m=$(mark)
    ovly_console a "show public-service tcp"
    sleep 0.3
    TCP_PORT=$(since "$m" "Name:web1,.*,PublicService:$PN:[1-9][0-9]*,Enbale:1" | tail -n 1 |
        sed -n 's/.*PublicService:[^,]*:\([0-9]*\),.*/\1/p')
    [ -n "$TCP_PORT" ]
}
ovly_wait 20 "web1's public port in \"show public-service tcp\"" tcp_port
node_knows_port() {
    ovly_peer_ctl '{"cmd":"pnx"}' | "$OVLY_PY" -c 'import json, sys; sys.exit(sys.argv[1] not in map(str, json.load(sys.stdin)["tcp_rules"]))' "$TCP_PORT"
}
ovly_wait 10 "the node's front for port $TCP_PORT" node_knows_port
# The web rule's host name: any word, '-', the rule's key, the node's domain.
web_key() {
    local m
    m=$(mark)
    ovly_console a "show public-service web rule"
    sleep 0.3
    KEY=$(since "$m" "Name:www,RandName:[a-z0-9]+," | tail -n 1 | sed -n 's/.*Name:www,RandName:\([^,]*\),.*/\1/p')
    [ -n "$KEY" ]
}
ovly_wait 10 "www's key in \"show public-service web rule\"" web_key
A_EP=$(ovly_peer_ctl '{"cmd":"clients"}' | "$OVLY_PY" -c '
import json, sys
print([c["endpoint"] for c in json.load(sys.stdin)["clients"] if (c["endpoint"] or "").startswith("198.51.100.11:")][0])')
ovly_peer_ctl '{"cmd":"front","listen":"'"$PN_IP:80"'","conv":1,"to":"'"$A_EP"'"}' >/dev/null ||
    fail "the node's web front on $PN_IP:80"

HOST=www-$KEY.$PN
CURL_TCP="ip netns exec $USER_NS curl --resolve $PN:$TCP_PORT:$PN_IP http://$PN:$TCP_PORT/"
CURL_WEB="ip netns exec $USER_NS curl --resolve $HOST:80:$PN_IP http://$HOST/"
# answer CURL_LINE: what the line prints, run as the user would.
answer() {
    local got
    got=$($1 -sS --max-time 60 2>&1) || { echo "$got" >&2; fail "curl: $1"; }
    echo "$got"
}
GOT_TCP=$(answer "$CURL_TCP") || exit 1
GOT_WEB=$(answer "$CURL_WEB") || exit 1
step "A publishes 127.0.0.1:$WEB_PORT as TCP rule web1 ($PN:$TCP_PORT) and web rule www ($HOST); from an outside user:"
step "  $CURL_TCP"
step "    answer: $GOT_TCP"
step "  $CURL_WEB"
step "    answer: $GOT_WEB"
step "ready after $((($(date +%s%N) - started) / 1000000000)) s"

finish() {
    kill -0 "$OVLY_PID_a" 2>/dev/null && ovly_console a "quit force" 2>/dev/null
    ovly_console b "quit force" 2>/dev/null
    ovly_cleanup
    ovly_host_check
    rm -rf "$SCRATCH"
    step "removed: daemons, stand-in server, namespaces, build/demo; host network unchanged"
}

if [ -z "$console" ]; then
    finish
    exit 0
fi

cat <<EOF

You are at A's console (ovlyc -c in A's namespace, in ovlyc-view). Try:
  show status                   A's login and tunnel address
  show vht                      the peers A knows; B ($TB) with direct path 1
  show route                    the overlay's routes: none until you add one, such as
                                route 10.9.0.0/16 $TB (a network behind B)
  show public-service tcp       web1 and its public port on the node
  show public-service web rule  www and its key ($KEY), which changes when the rule is entered again
From another terminal:
  ip netns exec ${OVLY_NS_PREFIX}a ping $TB
  $CURL_TCP
  $CURL_WEB
Leave with Ctrl-D or Ctrl-C, or "quit" up to user-view and there "quit"
(and "y") or "quit force"; everything is then removed.

EOF
# The console is A's own from here on: its terminal takes the user's keys
# until A ends.
kill -USR1 "$OVLY_PID_a"
wait "$OVLY_PID_a"
echo
finish
