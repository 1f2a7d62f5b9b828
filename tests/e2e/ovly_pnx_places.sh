# The places of a TCP rule's public port (the stand-in public node's "pnx"
# TUN front, link type 6) as outside users hold and give them back.
# Closed connections: an outside user makes more short exchanges, one after
# the other, than its address has places, with a target that closes first
# (an HTTP/1.0 server); every one is served, and once they are done
# "show public-service tcp" counts no connection. Idle handshakes: an
# attacker's namespace holds every place of the rule with raw-socket
# connections from eight addresses that send nothing after the handshake
# (tests/e2e/ovly_tcp_flood.py, idle), and opens them again as they go;
# meanwhile an outside user is served every time, taking back the place of
# an idle handshake, and the client never holds more than its bound.
source "$(dirname "$0")/ovly_netns.bash"

command -v curl >/dev/null || _ovly_skip "curl missing (test package list of scripts/deps.sh)"
[ -c /dev/net/tun ] || _ovly_skip "no /dev/net/tun"

ovly_pnx_up
# The attacker's sources 198.51.100.128/25 are routed to it by the peer's
# namespace.
ovly_pnx_outsider atk 198.51.100.66 198.51.100.128/25

# The rule's target closes every connection after one answer: an HTTP/1.0
# page for a GET, "PONG" for "PING".
ovly_pnx_target close

ovly_publish_tcp c1 198.51.100.11 target 8080

# ---- closed connections give their places back ------------------------------------
eval "$(ovly_tcp_bounds c1)"
N=$((PER_ADDR + 8))
served=0
for i in $(seq "$N"); do
    code=$(ovly_in peer curl -sS --max-time 15 -o /dev/null -w '%{http_code}' "http://$USER_DST:$TCP_PORT/" 2>"$SCRATCH/curl.err")
    if [ "$code" = 200 ]; then
        served=$((served + 1))
    else
        echo "request $i: $code $(cat "$SCRATCH/curl.err")"
    fi
done
eval "$(ovly_tcp_bounds c1)"
echo "sequential requests: $served of $N served; $BOUNDS_LINE"
[ "$served" = "$N" ] || fail "$served of $N sequential requests from one address were served"
# Closing ones are done with their data: none counts against the bounds.
none_open() { eval "$(ovly_tcp_bounds c1)" && [ "$CONNS" = 0 ]; }
ovly_wait 20 "no connection counted once the requests are done" none_open
[ "$REF_ADDR" = 0 ] && [ "$REF_LISTENER" = 0 ] || fail "refusals with nothing open: $BOUNDS_LINE"
[ -n "$CLOSING" ] && [ "$CLOSING" -le "$CLOSING_MAX" ] || fail "closing connections past their own bound: $BOUNDS_LINE"

# ---- idle handshakes give their places up -------------------------------------------
# legit TIMES: that many exchanges of an outside user from the peer's own
# kernel; prints how many were served.
legit() { ovly_pnx_ping "$1"; }

mkdir -p "$SCRATCH/sync"
OVLY_EXEC=exec ovly_in atk "$OVLY_PY" "$(cd "$(dirname "$0")" && pwd)/ovly_tcp_flood.py" "$USER_DST" "$TCP_PORT" "$SCRATCH/sync" \
    idle 8 "$PER_ADDR" >"$SCRATCH/idle.out" 2>&1 &
IDLE_PID=$!
OVLY_PIDS+=($IDLE_PID)
idle_said() { grep -q "^$1" "$SCRATCH/idle.out" || ! kill -0 "$IDLE_PID"; }
ovly_wait 300 "the idle handshakes" idle_said idle
read -r _ _ OPEN _ REFUSED < <(grep '^idle' "$SCRATCH/idle.out") || fail "the attacker: $(cat "$SCRATCH/idle.out")"
full() { eval "$(ovly_tcp_bounds c1)" && [ "$CONNS" = "$CONN_MAX" ]; }
ovly_wait 60 "8 addresses with $PER_ADDR idle handshakes each holding all $CONN_MAX places" full
echo "idle handshakes: open $OPEN, refused $REFUSED; $BOUNDS_LINE"

# The attacker opens again each place it loses: before each exchange of
# the outside user it holds them all (unless its handshakes have just been
# reset at their deadline, which a slow machine reaches, and it is opening
# them again), and the user is still served.
TIMES=16
SERVED=0
all_held() {
    eval "$(ovly_tcp_bounds c1)" && { [ "$CONNS" = "$CONN_MAX" ] || [ "$QUIET_RESETS" != "$QUIET_SEEN" ]; }
}
for i in $(seq "$TIMES"); do
    QUIET_SEEN=$QUIET_RESETS
    ovly_wait 30 "the attacker holding every place again" all_held
    SERVED=$((SERVED + $(legit 1)))
done
eval "$(ovly_tcp_bounds c1)"
echo "outside user: $SERVED of $TIMES served while the places were held; $BOUNDS_LINE"
[ "$SERVED" = "$TIMES" ] || fail "the outside user was served $SERVED of $TIMES times while idle handshakes held the places"
[ "$CONNS" -le "$CONN_MAX" ] || fail "the client counts $CONNS connections, past $CONN_MAX"
# Each exchange took an idle handshake's place, unless one had just been
# reset at its establishment deadline (a slow machine reaches it).
[ "${TAKEN_BACK:-0}" -gt 0 ] || fail "no place taken back from idle handshakes for $TIMES exchanges"

touch "$SCRATCH/sync/go1"
ovly_wait 60 "the attacker's end" idle_said hold
cat "$SCRATCH/idle.out"
kill -0 "$OVLY_PID_c1" || fail "the client died"
ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
echo ok
