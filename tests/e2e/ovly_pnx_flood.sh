# A flood of connections through a TCP rule's public port (the stand-in
# public node's "pnx" TUN front, link type 6), sent with raw sockets from an
# attacker's own namespace whose packets the peer's namespace routes into
# the front: 1,000 connections from one address, then 4,000 from 50 more
# addresses, each of those pushing 128 KB at a local server that reads
# nothing. The client must refuse with resets what passes its bounds per
# address, per listener and on held bytes, count the refusals in
# "show public-service tcp", keep its memory within the bounds, and still
# serve an outside user who is not the attacker.
source "$(dirname "$0")/ovly_netns.bash"

[ -c /dev/net/tun ] || _ovly_skip "no /dev/net/tun"

# A sanitizer build keeps freed memory in quarantine, which would count as
# growth; the size measured is then what the program holds.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"

ovly_pnx_up
# The attacker's sources 198.51.100.128/25 are routed to it by the peer's
# namespace.
ovly_pnx_outsider atk 198.51.100.66 198.51.100.128/25

# Small socket buffers in the client's namespace: what the relay cannot
# hand to the target stays in the client, where its bounds apply.
ovly_in c1 sysctl -qw net.ipv4.tcp_wmem="4096 4096 8192" net.ipv4.tcp_rmem="4096 4096 8192" ||
    _ovly_skip "the namespace's TCP buffer sizes cannot be set"

# The rule's target answers "PING" with "PONG" and reads nothing else.
ovly_pnx_target hold

ovly_publish_tcp c1 198.51.100.11 target 8080

# An outside user from the peer's own kernel: one exchange through the rule.
legit() { ovly_pnx_ping >/dev/null; }
ovly_wait 20 "an outside user's exchange before the flood" legit

bounds() { ovly_tcp_bounds c1; }
no_conns() { eval "$(bounds)" && [ "$CONNS" = 0 ] && [ "$HELD" = 0 ]; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$OVLY_PID_c1/status"; }
RSS_BEFORE=$(rss_kb)
[ -n "$RSS_BEFORE" ] || fail "no resident size for the client (pid $OVLY_PID_c1)"

# The attacker (tests/e2e/ovly_tcp_flood.py); its phases go on when the test
# creates go<N>.
mkdir -p "$SCRATCH/sync"
ulimit -n 16384 2>/dev/null
OVLY_EXEC=exec ovly_in atk "$OVLY_PY" "$(cd "$(dirname "$0")" && pwd)/ovly_tcp_flood.py" "$USER_DST" "$TCP_PORT" "$SCRATCH/sync" \
    >"$SCRATCH/flood.out" 2>&1 &
FLOOD_PID=$!
OVLY_PIDS+=($FLOOD_PID)
flood_said() { grep -q "^$1" "$SCRATCH/flood.out" || ! kill -0 "$FLOOD_PID"; }

# One address: its bound refuses the rest, and the outside user still gets
# through.
ovly_wait 300 "the first phase" flood_said phase1
read -r _ _ OPEN1 _ REFUSED1 < <(grep '^phase1' "$SCRATCH/flood.out") || fail "the attacker: $(cat "$SCRATCH/flood.out")"
[ "$OPEN1" -lt 1000 ] || fail "one address opened all of its 1000 connections"
eval "$(bounds)"
echo "one address: open $OPEN1, refused $REFUSED1; $(bounds)"
[ "$OPEN1" -le "$PER_ADDR" ] || fail "one address holds $OPEN1 connections, past its bound of $PER_ADDR"
[ $((OPEN1 + REFUSED1)) = 1000 ] || fail "the first phase left connections unanswered: $(cat "$SCRATCH/flood.out")"
[ "$REF_ADDR" -ge "$REFUSED1" ] || fail "$REFUSED1 refusals seen, $REF_ADDR counted for the address bound"
legit || fail "the outside user was refused while one address flooded"

touch "$SCRATCH/sync/go1"
ovly_wait 600 "the second phase" flood_said phase2
read -r _ _ OPEN2 _ REFUSED2 _ DATA < <(grep '^phase2' "$SCRATCH/flood.out") || fail "the attacker: $(cat "$SCRATCH/flood.out")"
# The pushed data has reached the client once the byte bound cut some of it.
cut_some() { eval "$(bounds)" && [ "$CUTS" -gt 0 ]; }
ovly_wait 60 "data cut at the byte bound" cut_some
RSS_FLOOD=$(rss_kb)
eval "$(bounds)"
echo "50 addresses: open $OPEN2, refused $REFUSED2, data sent $DATA; $(bounds)"
echo "client RSS ${RSS_BEFORE} kB idle, ${RSS_FLOOD} kB under the flood"
# A place an attacker's connection left idle for 30 s may be taken back for
# a new one: those are no longer open.
[ $((OPEN1 + OPEN2 - TAKEN_BACK)) -le "$CONN_MAX" ] ||
    fail "$((OPEN1 + OPEN2)) connections open, $TAKEN_BACK places taken back, past the listener's bound of $CONN_MAX"
[ "$CONNS" -le "$CONN_MAX" ] || fail "the client counts $CONNS connections, past $CONN_MAX"
[ $((REF_LISTENER + TAKEN_BACK)) -gt 0 ] || fail "no refusal counted for the listener's bound"
# Data of connections that held nothing yet may pass the bound by a segment each.
[ "$HELD" -le $((HELD_MAX + CONN_MAX * 1400)) ] || fail "the client holds $HELD bytes, past its bound of $HELD_MAX"
# The bound's bytes in their packet buffers, and per connection its relay
# session with its buffers, with room for a sanitizer's own bookkeeping.
GROWTH_MAX=$(((HELD_MAX >> 10) * 2 + CONN_MAX * 96))
[ $((RSS_FLOOD - RSS_BEFORE)) -le "$GROWTH_MAX" ] ||
    fail "the client grew from ${RSS_BEFORE} kB to ${RSS_FLOOD} kB under the flood (at most +$GROWTH_MAX kB)"

# Once the attacker's connections are reset, their places are free again;
# the attacker resets until then.
touch "$SCRATCH/sync/go2"
ovly_wait 180 "every place and byte given back" no_conns
touch "$SCRATCH/sync/go3"
ovly_wait 60 "the attacker's end" flood_said reset
legit || fail "the outside user was refused after the flood"
ovly_cleanup
ovly_host_check
echo ok
