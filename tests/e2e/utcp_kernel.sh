# The user-space TCP stack against the Linux kernel's TCP. A namespace made
# for the test holds "tun0" (203.0.113.1/24, the kernel's side) and the stack
# behind it (203.0.113.2, utcp_tun_peer pumping packets between the device and
# the stack); curl and socat talk to it from the kernel's side.
source "$(dirname "$0")/common.bash"

PEER=${UTCP_TUN_PEER:-}
[ -n "$PEER" ] && [ -x "$PEER" ] || { echo "skipped: UTCP_TUN_PEER names no program" >&2; exit 77; }
[ "$(id -u)" = 0 ] || { echo "skipped: network namespaces need root" >&2; exit 77; }
for t in ip socat curl nft sha256sum timeout; do
    command -v "$t" >/dev/null || { echo "skipped: no $t" >&2; exit 77; }
done
NS=utcpk$$
ip netns add "$NS" 2>/dev/null || { echo "skipped: network namespaces refused here" >&2; exit 77; }
PEER_PID=
_utcp_cleanup() {
    if [ -n "$PEER_PID" ]; then kill -TERM "$PEER_PID" 2>/dev/null; wait "$PEER_PID" 2>/dev/null; fi
    # Whatever still runs in the namespace goes with it.
    for p in $(ip netns pids "$NS" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$NS" 2>/dev/null
    _e2e_cleanup
}
trap _utcp_cleanup EXIT

inns() { ip netns exec "$NS" "$@"; }
inns ip link set lo up
LOG=$SCRATCH/peer.log
ADDR=203.0.113.2

peer_log() { echo "--- peer log:" >&2; cat "$LOG" >&2; }
bad() {
    peer_log
    fail "$*"
}

# start_peer ARGS...: the stack with its listeners, up once it says "ready".
# The bounds of this test's waits only end a run that already failed: a
# sanitized stack moving 10 MB each way on a machine whose every core is
# busy takes minutes.
start_peer() {
    : >"$LOG"
    ip netns exec "$NS" "$PEER" --seconds 900 "$@" >"$LOG" 2>&1 &
    PEER_PID=$!
    for _ in $(seq 1200); do
        grep -q '^ready' "$LOG" && return 0
        kill -0 "$PEER_PID" 2>/dev/null || break
        sleep 0.05
    done
    if grep -q 'cannot open /dev/net/tun\|cannot make TUN' "$LOG"; then
        echo "skipped: $(cat "$LOG")" >&2
        exit 77
    fi
    bad "the stack did not start"
}

stop_peer() {
    kill -TERM "$PEER_PID" 2>/dev/null
    wait "$PEER_PID"
    local rc=$?
    PEER_PID=
    [ "$rc" = 0 ] || bad "the stack ended with status $rc"
}

# wait_line PATTERN: until the peer's log holds a line matching it.
wait_line() {
    for _ in $(seq 1200); do
        grep -q -- "$1" "$LOG" && return 0
        sleep 0.05
    done
    bad "no line '$1' from the stack"
}

# transfer LABEL BYTES: BYTES to the stack's sink and BYTES from its source
# (started with --source 5002 BYTES), each compared by SHA-256.
transfer() {
    local label=$1 bytes=$2 up=$SCRATCH/up down=$SCRATCH/down
    head -c "$bytes" /dev/urandom >"$up"
    rm -f "$down"
    local sinks
    sinks=$(grep -c '^sink ' "$LOG")
    timeout 600 ip netns exec "$NS" socat -u "FILE:$up" "TCP:$ADDR:5001" || bad "$label: socat to the stack failed"
    for _ in $(seq 1200); do
        [ "$(grep -c '^sink ' "$LOG")" -gt "$sinks" ] && break
        sleep 0.05
    done
    local want got
    want=$(sha256sum <"$up" | cut -d' ' -f1)
    got=$(grep '^sink ' "$LOG" | tail -1)
    [ "$got" = "sink $bytes $want" ] || bad "$label: the stack received '$got', sent $bytes $want"
    timeout 600 ip netns exec "$NS" socat -u "TCP:$ADDR:5002" "CREATE:$down" || bad "$label: socat from the stack failed"
    wait_line "^source $bytes "
    got=$(sha256sum <"$down" | cut -d' ' -f1)
    grep -q "^source $bytes $got\$" "$LOG" || bad "$label: received $(stat -c %s "$down") bytes with $got"
    echo "ok: $label, $bytes bytes each way"
}

# ns_sysctl NAME VALUE: sets a sysctl inside the namespace only; on a kernel
# where NAME is not per namespace the host's value is put back and the test
# skips, as it must never change the host.
ns_sysctl() {
    local host
    host=$(sysctl -n "$1")
    inns sysctl -qw "$1=$2" || bad "cannot set $1"
    if [ "$(sysctl -n "$1")" != "$host" ]; then
        sysctl -qw "$1=$host"
        echo "skipped: $1 is not per network namespace here" >&2
        exit 77
    fi
}

csum_errors() {
    NSTAT_HISTORY=$SCRATCH/nstat.hist inns nstat -asz TcpInCsumErrors | awk '$1 == "TcpInCsumErrors" { print $2 }'
}

# first_answer PORT: after line MARK of the log, how many SYNs to PORT the
# stack had seen when it first answered one, with the answer and its flags
# ("1 synack 0x52"): 1 means the first SYN was answered, not a retransmission.
first_answer() {
    sed -n "$MARK,\$p" "$LOG" | awk -v port="$1" '
        $1 == "syn" && $5 == port { n++ }
        ($1 == "synack" || $1 == "rst") && $5 == port { print n + 0, $1, $2; exit }'
}

# curl fetches a page from the stack; a closed port is refused at once.
start_peer --http 80
page=$(inns curl -sS --max-time 120 "http://$ADDR/") || bad "curl failed"
[ "$page" = "hello, world" ] || bad "curl got '$page'"
MARK=$(($(wc -l <"$LOG") + 1))
inns curl -v --max-time 120 "http://$ADDR:81/" >"$SCRATCH/refused" 2>&1
rc=$?
[ "$rc" = 7 ] || bad "curl to a closed port ended with $rc"
grep -q "Connection refused" "$SCRATCH/refused" || bad "no refusal: $(cat "$SCRATCH/refused")"
# At once: the reset answers the first SYN, not a retransmission of it.
case $(first_answer 81) in
"1 rst "*) ;;
*) peer_log; bad "the first SYN to a closed port was not refused: $(first_answer 81)" ;;
esac
# An ECN-setup SYN is answered the first time.
ns_sysctl net.ipv4.tcp_ecn 1
MARK=$(($(wc -l <"$LOG") + 1))
inns curl -sS -o /dev/null --max-time 120 "http://$ADDR/" || bad "curl with ECN failed"
sed -n "$MARK,\$p" "$LOG" | grep -m 1 '^syn .* to port 80$' | grep -q '^syn 0xc2 ' || bad "the kernel sent no ECN-setup SYN"
case $(first_answer 80) in
"1 synack "*) ;;
*) peer_log; bad "the ECN-setup SYN was not answered: $(first_answer 80)" ;;
esac
ns_sysctl net.ipv4.tcp_ecn 2
stop_peer
echo "ok: curl, refusal, ECN"

# 10 MB each way; the sink is fed crafted resets 64 KiB in.
start_peer --sink 5001 --source 5002 10000000 --rst-probe
transfer "default settings" 10000000
grep -q '^rst-below: up, replies 0, rcv_nxt kept' "$LOG" || bad "a reset below the window was taken or answered"
grep -q '^rst-inwindow: up, replies 1, rcv_nxt kept' "$LOG" || bad "a reset off rcv_nxt drew no challenge ACK"
stop_peer

# The stack connects to a kernel listener.
ip netns exec "$NS" socat -u TCP-LISTEN:6000,reuseaddr "CREATE:$SCRATCH/got" &
LISTENER=$!
for _ in $(seq 1200); do
    inns ss -Hltn 'sport = :6000' | grep -q . && break
    sleep 0.05
done
start_peer --connect 6000 1000000
for _ in $(seq 1200); do
    kill -0 "$LISTENER" 2>/dev/null || break
    sleep 0.05
done
kill -0 "$LISTENER" 2>/dev/null && bad "the kernel listener got no end of stream"
wait "$LISTENER" || bad "the kernel listener failed"
wait_line '^source 1000000 '
got=$(sha256sum <"$SCRATCH/got" | cut -d' ' -f1)
grep -q "^source 1000000 $got\$" "$LOG" || bad "the kernel listener received other bytes"
stop_peer
echo "ok: the stack connects to a kernel listener"

# The kernel without SACK, timestamps or window scaling, one at a time.
for opt in tcp_sack tcp_timestamps tcp_window_scaling; do
    ns_sysctl "net.ipv4.$opt" 0
    start_peer --sink 5001 --source 5002 1000000
    transfer "$opt off" 1000000
    stop_peer
    ns_sysctl "net.ipv4.$opt" 1
done

# The overlay's MSS.
start_peer --mss 536 --sink 5001 --source 5002 1000000
transfer "MSS 536" 1000000
stop_peer

# 3 % of the packets dropped on tun0 in each direction.
inns nft -f - <<'EOF' || bad "nft refused the drop rules"
table inet utcpdrop {
    chain in { type filter hook input priority 0; iifname "tun0" numgen random mod 100 < 3 drop; }
    chain out { type filter hook output priority 0; oifname "tun0" numgen random mod 100 < 3 drop; }
}
EOF
start_peer --sink 5001 --source 5002 1000000
transfer "3 % random drop" 1000000
stop_peer
inns nft delete table inet utcpdrop

errors=$(csum_errors)
[ "$errors" = 0 ] || fail "the kernel counted $errors TCP checksum errors"
echo "ok: no checksum errors"
