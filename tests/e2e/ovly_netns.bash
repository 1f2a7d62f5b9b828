# Network-namespace harness for whole-program overlay tests (sourced, not a
# test itself). It builds a private network, runs the stand-in servers of
# tests/peer/ in it and starts clients, each from its own copy of the program,
# and removes everything again when the test exits.
#
#   source "$(dirname "$0")/ovly_netns.bash"   # also sources common.bash;
#                                              # exits 77 without root,
#                                              # namespaces or python3
#   ovly_host_snapshot                 # host state to compare at the end
#   ovly_net_up                        # bridge namespace + peer namespace
#   ovly_ns_add c1 198.51.100.11       # a client namespace on the bridge
#   ovly_client_dir c1                 # $SCRATCH/c1/{bin/ovlyc,launch/config.ini,hosts}
#   ovly_peer_start [ovlypeer.py options...]
#   ovly_client_start c1 [program arguments...]   # default: -f
#   ovly_console_start c1              # or: c1's program in command mode, its
#   ovly_console c1 "show status"      # console on a FIFO the test types into,
#   ovly_console_wait c1 "show vht" " 1 "   # until the output holds a text
#   ovly_in c1 COMMAND...              # COMMAND inside c1 with its private /etc/hosts
#   ovly_peer_ctl '{"cmd":"counters"}' # one control request; prints the JSON reply
#   ovly_pnx_up; ovly_pnx_outsider user 198.51.100.50   # a TCP rule's outside
#   ovly_pnx_target close; ovly_publish_tcp c1 ...      # users, its target
#   ovly_pnx_ping 3                    # and their "PING" exchanges
#   ovly_peer_saw '"proto": "VpcReq"'  # the peer's log holds this (for waits)
#   ovly_tunnel_of 198.51.100.11       # that client's tunnel address, once online
#   ovly_wait 10 "what is awaited" COMMAND...     # bounded; fails with the peer
#                                                 # log and `ip` state
#   ovly_cleanup; ovly_host_check      # explicit end (the EXIT trap also cleans)
#
# Addresses: the bridge carries 198.51.100.0/24 only; the peer has
# 198.51.100.1 (registration server on 16000, relay on 16001, public node on
# 16002) and 198.51.100.2 (its second address); tunnel addresses come from
# 203.0.113.0/24. No namespace has a default route, so nothing leaves them.
# Names: namespaces are "ovly<pid>-<name>", so parallel tests never meet.
#
# Each client namespace's commands run in a private mount namespace with
# $SCRATCH/<name>/hosts bound over /etc/hosts. The launch directory's
# config.ini carries the scramble key ([secrets] scramble_key), the
# registration server ([ovlyc] regserver_host) and the daemon's own keys.
# Variables: OVLY_DIR_<NAME> (the client's root, set by ovly_client_dir),
# OVLY_PID_<NAME> (its program, set by ovly_client_start), OVLY_PEER_LOG,
# OVLY_PEER_PID, OVLY_PY (the python3 that runs the peer).

source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

OVLY_PEER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../peer" && pwd)
# The tests' Python clients share tests/e2e/e2e_sock.py.
OVLY_E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PYTHONPATH=$OVLY_E2E_DIR${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
OVLY_NS_PREFIX="ovly$$-"
OVLY_REG_IP=198.51.100.1
OVLY_PEER_IP2=198.51.100.2
OVLY_REG_PORT=16000
OVLY_RELAY_PORT=16001
OVLY_PN_PORT=16002
OVLY_NAMESPACES=()
OVLY_PIDS=()
OVLY_NET=$SCRATCH/net
export PYTHONDONTWRITEBYTECODE=1
mkdir -p "$OVLY_NET"

_ovly_skip() {
    echo "skipped: $*" >&2
    exit 77
}

[ "$(id -u)" = 0 ] || _ovly_skip "network namespaces need root"
for _t in ip unshare mount; do
    command -v "$_t" >/dev/null || _ovly_skip "no $_t"
done
OVLY_PY=
for _p in /usr/bin/python3 "$(command -v python3 2>/dev/null)"; do
    if [ -n "$_p" ] && [ -x "$_p" ] && "$_p" -c 'import cryptography' 2>/dev/null; then
        OVLY_PY=$_p
        break
    fi
done
[ -n "$OVLY_PY" ] || _ovly_skip "no python3 with the cryptography package"
if ! ip netns add "${OVLY_NS_PREFIX}probe" 2>/dev/null; then
    _ovly_skip "network namespaces refused here"
fi
ip netns del "${OVLY_NS_PREFIX}probe"
unset _t _p

# One scramble key and set of daemon keys per run, shared by all clients
# and read by the peer from the same config.ini.
OVLY_SCRAMBLE_KEY=$(od -An -tx1 -N13 /dev/urandom | tr -d ' \n')
OVLY_INI=$OVLY_NET/config.ini
printf '[secrets]\r\npasswd_key=%s\r\npasswd_iv=%s\r\np12_password=ovly-test\r\nscramble_key=%s\r\n[ovlyc]\r\nregserver_host=%s\r\n' \
    "$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')" "$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" \
    "$OVLY_SCRAMBLE_KEY" "$OVLY_REG_IP" >"$OVLY_INI"

_ovly_ns() { echo "${OVLY_NS_PREFIX}$1"; }

# ---- host state --------------------------------------------------------------

_ovly_host_state() {
    echo "== addresses"; ip -o addr show
    echo "== routes"; ip route show table all; ip -6 route show table all
    echo "== iptables"; iptables -S 2>&1
    echo "== hosts"; md5sum /etc/hosts
}

ovly_host_snapshot() {
    _ovly_host_state >"$OVLY_NET/host.before"
}

# Fails when the host's addresses, routes, iptables rules or /etc/hosts
# changed, or when a namespace of this run is left.
ovly_host_check() {
    _ovly_host_state >"$OVLY_NET/host.after"
    if ! cmp -s "$OVLY_NET/host.before" "$OVLY_NET/host.after"; then
        diff "$OVLY_NET/host.before" "$OVLY_NET/host.after" >&2
        fail "the host's network state changed"
    fi
    if ip netns list | grep -q "^${OVLY_NS_PREFIX}"; then
        ip netns list >&2
        fail "namespaces left behind"
    fi
}

# ---- namespaces --------------------------------------------------------------

# ovly_net_up: the bridge namespace and the peer's namespace on it.
ovly_net_up() {
    local br
    br=$(_ovly_ns br)
    ip netns add "$br" || fail "cannot create $br"
    OVLY_NAMESPACES+=("$br")
    ip -n "$br" link set lo up
    ip -n "$br" link add br0 type bridge || fail "no bridge in $br"
    ip -n "$br" link set br0 up
    ovly_ns_add peer "$OVLY_REG_IP" "$OVLY_PEER_IP2"
}

# ovly_ns_add NAME ADDRESS...: a namespace whose eth0 sits on the bridge
# with the given 198.51.100.0/24 addresses.
ovly_ns_add() {
    local name=$1 ns br a
    shift
    ns=$(_ovly_ns "$name")
    br=$(_ovly_ns br)
    ip netns add "$ns" || fail "cannot create $ns"
    OVLY_NAMESPACES+=("$ns")
    ip -n "$ns" link set lo up
    ip -n "$br" link add "v-$name" type veth peer name eth0 netns "$ns" || fail "no veth for $name"
    ip -n "$br" link set "v-$name" master br0 up
    for a in "$@"; do
        case $a in
        198.51.100.*) ip -n "$ns" addr add "$a/24" dev eth0 || fail "address $a" ;;
        *) fail "address $a is outside 198.51.100.0/24" ;;
        esac
    done
    ip -n "$ns" link set eth0 up
}

# ovly_in NAME COMMAND...: runs COMMAND in namespace NAME inside a private
# mount namespace where $SCRATCH/NAME/hosts (when present) is /etc/hosts.
ovly_in() {
    local name=$1 ns hosts
    shift
    ns=$(_ovly_ns "$name")
    hosts=$SCRATCH/$name/hosts
    # OVLY_EXEC=exec (set by the start functions in their subshell) makes
    # the recorded background pid the program itself: every step execs.
    if [ -f "$hosts" ]; then
        ${OVLY_EXEC:-} ip netns exec "$ns" unshare --mount --propagation private -- \
            sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
    else
        ${OVLY_EXEC:-} ip netns exec "$ns" "$@"
    fi
}

# ---- peer ----------------------------------------------------------------------

OVLY_PEER_LOG=$OVLY_NET/peer.log
OVLY_PEER_CTL=$OVLY_NET/peer.sock

# ovly_peer_start [OPTIONS...]: the stand-in servers in the peer namespace;
# returns once the control socket answers.
ovly_peer_start() {
    OVLY_EXEC=exec ovly_in peer "$OVLY_PY" "$OVLY_PEER_DIR/ovlypeer.py" --client-ini "$OVLY_INI" \
        --reg "$OVLY_REG_IP:$OVLY_REG_PORT" --relay "$OVLY_REG_IP:$OVLY_RELAY_PORT" \
        --pn "$OVLY_REG_IP:$OVLY_PN_PORT" --second "$OVLY_PEER_IP2" \
        --control "$OVLY_PEER_CTL" --log "$OVLY_PEER_LOG" "$@" \
        >"$OVLY_NET/peer.out" 2>&1 &
    OVLY_PIDS+=($!)
    OVLY_PEER_PID=$!
    ovly_wait 10 "the peer's control socket" ovly_peer_ctl '{"cmd":"ping"}'
}

# ovly_pnx_up: the network with one client, c1 (198.51.100.11), and the peer
# with the stand-in public node's "pnx" TUN front (tests/peer/front_pnx.py)
# at 203.0.113.1, through which outside users at USER_DST (203.0.113.200)
# reach c1's rules; the node's key in PN_KEY. Feature bits: 0x20 lets
# "hostfwd ip enable" open host forwarding, 4 "hostfwd static enable"; 8 as
# the peer gives by default.
ovly_pnx_up() {
    PN_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    USER_DST=203.0.113.200
    ovly_host_snapshot
    ovly_net_up
    ovly_ns_add c1 198.51.100.11
    ovly_client_dir c1
    ovly_peer_start --feature 44 --pn-key "$PN_KEY" --plugin "$OVLY_PEER_DIR/front_pnx.py" \
        --plugin-opt pnx_addr=203.0.113.1 --plugin-opt "pnx_route=$USER_DST/32"
}

# ovly_peer_ctl JSON: one request to the peer; prints the reply; fails
# (status 1) when the reply does not say ok.
ovly_peer_ctl() {
    "$OVLY_PY" - "$OVLY_PEER_CTL" "$1" <<'EOF'
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
    s.sendall(sys.argv[2].encode() + b"\n")
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
except OSError as exc:
    print(json.dumps({"ok": False, "error": str(exc)}))
    sys.exit(1)
sys.stdout.write(buf.decode())
sys.exit(0 if json.loads(buf or b"{}").get("ok") else 1)
EOF
}

# ovly_peer_saw PATTERN: the peer's log has a line matching PATTERN (grep -E).
ovly_peer_saw() {
    grep -qE -- "$1" "$OVLY_PEER_LOG" 2>/dev/null
}

# ovly_tunnel_of ADDRESS: the tunnel address the server gave the client
# whose underlay address is ADDRESS (empty until it is online).
ovly_tunnel_of() {
    ovly_peer_ctl '{"cmd":"clients"}' | "$OVLY_PY" -c '
import json, sys
for c in json.load(sys.stdin)["clients"]:
    if c["endpoint"] and c["endpoint"].startswith(sys.argv[1] + ":") and c["tunnel_ip"]:
        print(c["tunnel_ip"])' "$1"
}

# ---- clients ---------------------------------------------------------------------

# ovly_client_dir NAME: the client's own copy of the program in
# $SCRATCH/NAME/bin, its launch directory with config.ini, and its private
# hosts file. Write config.cfg next to the program to replay commands.
ovly_client_dir() {
    local name=$1 d
    d=$SCRATCH/$name
    mkdir -p "$d/bin" "$d/launch"
    cp "$PROG" "$d/bin/ovlyc"
    cp "$OVLY_INI" "$d/launch/config.ini"
    printf '127.0.0.1\tlocalhost\n%s\treg.ovly.test\n' "$OVLY_REG_IP" >"$d/hosts"
    printf -v "OVLY_DIR_${name//[^A-Za-z0-9_]/_}" '%s' "$d"
}

# ovly_client_start NAME [ARGS...]: starts NAME's program (default "-f")
# from its launch directory in its namespace; output in $SCRATCH/NAME/out.
ovly_client_start() {
    local name=$1 d
    shift
    d=$SCRATCH/$name
    [ $# -gt 0 ] || set -- -f
    (cd "$d/launch" && OVLY_EXEC=exec ovly_in "$name" "$d/bin/ovlyc" "$@") </dev/null >"$d/out" 2>&1 &
    OVLY_PIDS+=($!)
    printf -v "OVLY_PID_${name//[^A-Za-z0-9_]/_}" '%s' "$!"
}

# ovly_console_start NAME: starts NAME's program in command mode ("-c")
# with its console on a FIFO that the test keeps open; output in
# $SCRATCH/NAME/out. Lines go in with ovly_console.
ovly_console_start() {
    local name=$1 d fd
    d=$SCRATCH/$name
    mkfifo "$SCRATCH/$name.in"
    (cd "$d/launch" && OVLY_EXEC=exec ovly_in "$name" "$d/bin/ovlyc" -c) <"$SCRATCH/$name.in" >"$d/out" 2>&1 &
    OVLY_PIDS+=($!)
    printf -v "OVLY_PID_${name//[^A-Za-z0-9_]/_}" '%s' "$!"
    exec {fd}>"$SCRATCH/$name.in"
    printf -v "OVLY_CON_${name//[^A-Za-z0-9_]/_}" '%s' "$fd"
}

# ovly_login NAME ADDRESS [USER]: NAME's console logs in as USER (alice)
# with the peer's password; returns once the server has given the client at
# ADDRESS its tunnel address (15 s at most). OVLY_EP then holds the UDP
# endpoint the server sees that client at.
ovly_login() {
    local name=$1 addr=$2
    ovly_console_start "$name"
    ovly_console "$name" config-view ovlyc-view registered-user "user ${3:-alice}" "password simple secret" start
    ovly_wait 15 "$name online" _ovly_online "$addr"
    OVLY_EP=$(ovly_peer_ctl '{"cmd":"clients"}' | "$OVLY_PY" -c '
import json, sys
print([c["endpoint"] for c in json.load(sys.stdin)["clients"] if (c["endpoint"] or "").startswith(sys.argv[1] + ":")][0])' "$addr")
}

_ovly_online() { [ -n "$(ovly_tunnel_of "$1")" ]; }

# ovly_publish_tcp NAME ADDRESS RULE PORT: logs NAME (at ADDRESS) in and
# publishes localhost:PORT as TCP rule RULE; TCP_PORT is then the rule's
# public port at the test peer's node.
ovly_publish_tcp() {
    local name=$1 addr=$2 rule=$3 port=$4
    ovly_login "$name" "$addr"
    ovly_console "$name" "public-service tcp $rule localhost:$port -e"
    ovly_wait 20 "a public port for rule $rule" _ovly_tcp_port
    TCP_PORT=$(ovly_peer_ctl '{"cmd":"pnx"}' | "$OVLY_PY" -c 'import json,sys; print(json.load(sys.stdin)["tcp_rules"][0])')
    ovly_console_wait "$name" "show public-service tcp" \
        "Name:$rule,Target:localhost,Target_Port:$port,PublicService:pn.ovly.test:$TCP_PORT,Enbale:1"
}

_ovly_tcp_port() { ovly_peer_ctl '{"cmd":"pnx"}' | grep -q '"tcp_rules": \[[0-9]'; }

# ovly_pnx_outsider NAME ADDRESS [SOURCES]: a namespace of outside users
# of c1's rules at ADDRESS on the bridge (after ovly_pnx_up): its packets
# to USER_DST go to the peer's namespace, which forwards them into the
# front and the answers back over the bridge. SOURCES (a prefix such as
# 198.51.100.128/25) are further addresses, of a raw-socket sender, that
# the peer routes to NAME.
ovly_pnx_outsider() {
    local name=$1 addr=$2
    ovly_ns_add "$name" "$addr"
    ovly_in peer sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 ||
        _ovly_skip "the peer's namespace cannot forward"
    if [ -n "${3:-}" ]; then
        ip -n "$(_ovly_ns peer)" route add "$3" via "$addr" || fail "no route to $name"
    fi
    ip -n "$(_ovly_ns "$name")" route add "$USER_DST/32" via "$OVLY_REG_IP" || fail "no route from $name"
}

# ovly_pnx_target MODE: tests/e2e/ovly_pnx_target.py (MODE hold or close)
# on 127.0.0.1:8080 in c1, output in $SCRATCH/target.out; returns once it
# listens.
ovly_pnx_target() {
    OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" "$OVLY_E2E_DIR/ovly_pnx_target.py" "$1" >"$SCRATCH/target.out" 2>&1 &
    OVLY_PIDS+=($!)
    ovly_wait 10 "the target" grep -q ready "$SCRATCH/target.out"
}

# ovly_pnx_ping [TIMES [TIMEOUT]]: that many "PING" exchanges (1) of an
# outside user from the peer's own kernel through the TCP rule at
# USER_DST:TCP_PORT, each within TIMEOUT seconds (20); prints how many
# were answered, and succeeds when all were.
ovly_pnx_ping() {
    ovly_in peer "$OVLY_PY" "$OVLY_E2E_DIR/ovly_pnx_ping.py" "$USER_DST" "$TCP_PORT" "${1:-1}" "${2:-20}"
}

# ovly_tcp_bounds NAME: the published connections' line of NAME's "show
# public-service tcp" as shell assignments (eval them): CONNS CONN_MAX
# PER_ADDR HELD HELD_MAX REF_LISTENER REF_ADDR REF_MEMORY CUTS, then CLOSING
# CLOSING_MAX RECYCLED TAKEN_BACK QUIET_RESETS (empty where the line has no
# such field), and BOUNDS_LINE, the line itself.
ovly_tcp_bounds() {
    local name=$1 mark out line
    out=$SCRATCH/$name/out
    mark=$(($(wc -l <"$out") + 1))
    ovly_console "$name" "show public-service tcp"
    _ovly_have_bounds() { sed -n "$mark,\$p" "$out" | grep -q '^Connections:'; }
    ovly_wait 10 "the published connections' line" _ovly_have_bounds
    line=$(sed -n "$mark,\$p" "$out" | grep -m1 '^Connections:' | tr -d '\r')
    printf 'BOUNDS_LINE=%q\n' "$line"
    sed -E 's/^Connections:([0-9]+)\/([0-9]+),PerAddress:([0-9]+),HeldBytes:([0-9]+)\/([0-9]+),Refused:listener ([0-9]+),address ([0-9]+),memory ([0-9]+),MemoryCuts:([0-9]+).*/CONNS=\1 CONN_MAX=\2 PER_ADDR=\3 HELD=\4 HELD_MAX=\5 REF_LISTENER=\6 REF_ADDR=\7 REF_MEMORY=\8 CUTS=\9/' <<<"$line"
    echo "CLOSING=$(sed -nE 's/.*,Closing:([0-9]+)\/.*/\1/p' <<<"$line")" \
        "CLOSING_MAX=$(sed -nE 's/.*,Closing:[0-9]+\/([0-9]+).*/\1/p' <<<"$line")" \
        "RECYCLED=$(sed -nE 's/.*,Recycled:([0-9]+).*/\1/p' <<<"$line")" \
        "TAKEN_BACK=$(sed -nE 's/.*,TakenBack:([0-9]+).*/\1/p' <<<"$line")" \
        "QUIET_RESETS=$(sed -nE 's/.*,QuietResets:([0-9]+).*/\1/p' <<<"$line")"
}

# ovly_console NAME LINE...: types the lines into NAME's console and waits
# (up to 60 s) until the program has read them all, so that a wait the test
# starts next does not count the time the console still spends on earlier
# lines (a bcrypt of a password takes seconds on a loaded machine). The
# last line may still be running.
ovly_console() {
    local name=$1 var pid
    shift
    var="OVLY_CON_${name//[^A-Za-z0-9_]/_}"
    pid="OVLY_PID_${name//[^A-Za-z0-9_]/_}"
    printf '%s\n' "$@" >&"${!var}"
    "$OVLY_PY" - "${!var}" "${!pid}" <<'EOF'
import array, fcntl, sys, termios, time
fd, pid = int(sys.argv[1]), sys.argv[2]
end = time.monotonic() + 60
while time.monotonic() < end:
    # Unread bytes of the pipe; a program that has ended reads none.
    left = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, left)
    if left[0] == 0:
        break
    try:
        with open("/proc/%s/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                break
    except OSError:
        break
    time.sleep(0.05)
EOF
}

# ovly_console_wait NAME COMMAND PATTERN: runs COMMAND in NAME's console
# until what it printed after the command holds PATTERN (grep -F), for at
# most 10 s.
ovly_console_wait() {
    local name=$1 cmd=$2 pat=$3 mark out
    out=$SCRATCH/$name/out
    _ovly_console_has() {
        ovly_console "$name" "$cmd"
        sleep 0.3
        sed -n "$mark,\$p" "$out" | grep -qF -- "$pat"
    }
    mark=$(($(wc -l <"$out") + 1))
    ovly_wait 10 "\"$pat\" in $name's \"$cmd\"" _ovly_console_has
}

# ---- waits and diagnostics ---------------------------------------------------------

ovly_dump() {
    local ns f
    echo "---- peer log (last 40 lines)" >&2
    tail -n 40 "$OVLY_PEER_LOG" >&2 2>/dev/null
    tail -n 20 "$OVLY_NET/peer.out" >&2 2>/dev/null
    for ns in "${OVLY_NAMESPACES[@]}"; do
        echo "---- $ns" >&2
        ip -n "$ns" -br addr >&2 2>&1
        ip -n "$ns" route >&2 2>&1
    done
    for f in "$SCRATCH"/*/out; do
        [ -f "$f" ] || continue
        echo "---- $f (last 20 lines)" >&2
        tail -n 20 "$f" >&2
    done
}

# ovly_wait SECONDS WHAT COMMAND...: polls COMMAND every 0.1 s until it
# succeeds; after SECONDS (three times SECONDS, see below) the test fails
# naming WHAT, with the peer log and the namespaces' addresses and routes.
ovly_wait() {
    local secs=$1 what=$2 end
    shift 2
    # A bound only ends a run that already failed; with every core busy the
    # daemons and the stand-in server (sanitizers, Python) take several times
    # as long as the protocol's own steps, so each bound is tripled.
    secs=$((secs * 3))
    end=$(($(date +%s%N) + secs * 1000000000))
    until "$@" >/dev/null 2>&1; do
        if [ "$(date +%s%N)" -ge "$end" ]; then
            ovly_dump
            fail "timed out after ${secs}s waiting for $what"
        fi
        sleep 0.1
    done
}

# ---- cleanup -----------------------------------------------------------------------

ovly_cleanup() {
    local pid ns i
    for pid in "${OVLY_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${OVLY_PIDS[@]}"; do
        for i in $(seq 1 30); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    OVLY_PIDS=()
    # Anything still inside a namespace of this run was started by it. A
    # killed process lives on until the kernel has run its exit, which a
    # busy machine can put off past the namespace's deletion: wait for it,
    # so that what follows (the demo's "removed" line) is true.
    for ns in "${OVLY_NAMESPACES[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    done
    for ((i = 0; i < 600; i++)); do
        for ns in "${OVLY_NAMESPACES[@]}"; do ip netns pids "$ns" 2>/dev/null; done | grep -q . || break
        sleep 0.1
    done
    for ((i = ${#OVLY_NAMESPACES[@]} - 1; i >= 0; i--)); do
        ip netns del "${OVLY_NAMESPACES[i]}" 2>/dev/null
    done
    OVLY_NAMESPACES=()
}

_ovly_exit() {
    # A second Ctrl-C or a terminal hang-up must not cut the cleanup short.
    trap '' INT TERM HUP
    ovly_cleanup
    _e2e_cleanup
}
trap _ovly_exit EXIT
# A test stopped by a signal still cleans up through the EXIT trap.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# Namespaces of an earlier run that was killed outright (its pid is gone).
for _ns in $(ip netns list | sed -n 's/^\(ovly[0-9][0-9]*-[A-Za-z0-9_]*\).*/\1/p'); do
    _pid=${_ns#ovly}
    _pid=${_pid%%-*}
    kill -0 "$_pid" 2>/dev/null || ip netns del "$_ns" 2>/dev/null
done
unset _ns _pid
