# The stateful filter and the black and white lists between two clients in
# namespaces: with "acl enable" and an empty mirvak.input, B cannot connect
# to A while A connects to B; a deny rule added to mirvak.output stops A's
# running ping at its next packet; a black list holding B drops B; a white
# list on an empty group drops everyone; the "no" forms bring the traffic
# back; "blacklist enable" without its group binds nothing.
source "$(dirname "$0")/ovly_netns.bash"

for _t in ping socat timeout ss; do
    command -v "$_t" >/dev/null || _ovly_skip "no $_t"
done

ovly_host_snapshot
ovly_net_up
ovly_ns_add a 198.51.100.21
ovly_ns_add b 198.51.100.22
ovly_client_dir a
ovly_client_dir b
ovly_peer_start
NSA=$(_ovly_ns a)
NSB=$(_ovly_ns b)
IPA=203.0.113.21
IPB=203.0.113.22

ovly_console_start a
ovly_console_start b
ovly_console a config-view acl-view "ip-acl mirvak.input" quit "ip-acl mirvak.output" "default action permit" quit \
    quit ovlyc-view registered-user "user alice" "password simple pw1" "hostname aa" "ip static $IPA" start
ovly_console b config-view ovlyc-view registered-user "user alice" "password simple pw1" "hostname bb" \
    "ip static $IPB" start
ovly_wait 20 "a's address" sh -c "ip -n $NSA -o -4 addr show dev ovlyc | grep -q '$IPA peer'"
ovly_wait 20 "b's address" sh -c "ip -n $NSB -o -4 addr show dev ovlyc | grep -q '$IPB peer'"
ovly_wait 20 "ping a -> b" ip netns exec "$NSA" ping -c 1 -W 1 "$IPB"
ovly_wait 10 "ping b -> a" ip netns exec "$NSB" ping -c 1 -W 1 "$IPA"

# connect FROM_NS TO_NS TO_IP [SECONDS]: one line over TCP port 5002; 0
# when it arrived. A line that should pass gets a generous bound (it only
# ends a failed run); one that should be refused is given up after SECONDS.
connect() {
    local from=$1 to=$2 ip=$3 secs=${4:-60} got=$OVLY_NET/got.$RANDOM
    ip netns exec "$to" timeout $((secs + 60)) socat -u TCP-LISTEN:5002,bind="$ip",reuseaddr "OPEN:$got,creat,trunc" &
    local rx=$!
    ovly_wait 5 "a listener in $to" sh -c "ip netns exec $to ss -Htln 'sport = :5002' | grep -q ."
    echo hello | ip netns exec "$from" timeout $((secs + 1)) socat -u - "TCP:$ip:5002,connect-timeout=$secs" >/dev/null 2>&1
    local sent=$?
    [ $sent = 0 ] || kill "$rx" 2>/dev/null
    wait "$rx" 2>/dev/null
    [ $sent = 0 ] && grep -q hello "$got"
}

# ---- acl enable: inbound connections refused, outbound ones pass ----------------
ovly_console_wait a "acl enable" "ovlyc-view>"
ovly_console_wait a "show status" " acl: enabled "
connect "$NSA" "$NSB" "$IPB" || fail "a -> b refused with the acl on"
connect "$NSB" "$NSA" "$IPA" 3 && fail "b -> a passed an empty mirvak.input"
# The session table lists a's outbound connection while it is open (a
# closed one leaves the table seconds after its end, however slowly the
# test reaches the look).
ip netns exec "$NSB" timeout 600 socat -u TCP-LISTEN:5003,bind="$IPB",reuseaddr OPEN:/dev/null &
HELD_RX=$!
OVLY_PIDS+=($HELD_RX)
ovly_wait 5 "a listener in b" sh -c "ip netns exec $NSB ss -Htln 'sport = :5003' | grep -q ."
ip netns exec "$NSA" timeout 600 "$OVLY_PY" -c 'import socket, sys, time
s = socket.create_connection((sys.argv[1], 5003))
time.sleep(600)' "$IPB" &
HELD_TX=$!
OVLY_PIDS+=($HELD_TX)
ovly_wait 20 "a's held connection to b" sh -c "ip netns exec $NSA ss -Htn state established 'dport = :5003' | grep -q ."
ovly_console_wait a "show session" "direction:out, state:"
kill "$HELD_TX" "$HELD_RX" 2>/dev/null
wait "$HELD_TX" "$HELD_RX" 2>/dev/null

# ---- a deny rule stops a running ping at its next packet -------------------------
PINGLOG=$OVLY_NET/ping.log
ip netns exec "$NSA" ping -n -i 0.2 -w 600 "$IPB" >"$PINGLOG" 2>&1 &
PING=$!
ovly_wait 10 "a's ping replies" sh -c "[ \$(grep -c 'bytes from' $PINGLOG) -ge 3 ]"
ovly_console a quit acl-view "ip-acl mirvak.output" "rule 5 deny -t 1 -d $IPB"
# deny_matches N: the deny rule has stopped at least N packets (its count
# in MATCH).
deny_matches() {
    local mark
    mark=$(($(wc -l <"$SCRATCH/a/out") + 1))
    ovly_console a "show stats"
    sleep 0.3
    MATCH=$(sed -n "$mark,\$p" "$SCRATCH/a/out" | sed -n 's/.* rule:5, action:deny,.* match:\([0-9]*\),.*/\1/p' | tail -n 1)
    [ -n "$MATCH" ] && [ "$MATCH" -ge "$1" ]
}
# Once the rule stops requests, only the one already on its way may still
# be answered, however slowly the machine runs.
ovly_wait 10 "the deny rule's first match" deny_matches 1
N1=$(grep -c 'bytes from' "$PINGLOG")
ovly_wait 10 "five more matches of the deny rule" deny_matches $((MATCH + 5))
N2=$(grep -c 'bytes from' "$PINGLOG")
kill "$PING" 2>/dev/null
wait "$PING" 2>/dev/null
[ $((N2 - N1)) -le 1 ] || fail "the ping went on after the deny rule ($N1 -> $N2 replies while it stopped $MATCH)"
ovly_console a quit quit ovlyc-view
ovly_console a quit acl-view "ip-acl mirvak.output" "no rule 5" quit quit ovlyc-view "no acl enable"
ovly_wait 10 "b -> a after no acl enable" ip netns exec "$NSB" ping -c 1 -W 1 "$IPA"
connect "$NSB" "$NSA" "$IPA" || fail "b -> a refused after no acl enable"

# ---- black list ---------------------------------------------------------------------
ovly_console a quit acl-view "ip-group mirvak.blist" "ip $IPB" quit quit ovlyc-view "blacklist enable"
ovly_console_wait a "show status" " blacklist: enabled "
ip netns exec "$NSB" ping -c 2 -W 1 "$IPA" >/dev/null 2>&1 && fail "b passed the black list"
ovly_console a "no blacklist enable"
ovly_wait 10 "b -> a after no blacklist enable" ip netns exec "$NSB" ping -c 1 -W 1 "$IPA"

# ---- white list on an empty group ------------------------------------------------------
ovly_console a quit acl-view "ip-group mirvak.wlist" quit quit ovlyc-view "whitelist enable"
ovly_console_wait a "show status" " whitelist: enabled "
ip netns exec "$NSB" ping -c 2 -W 1 "$IPA" >/dev/null 2>&1 && fail "b passed an empty white list"
ip netns exec "$NSA" ping -c 2 -W 1 "$IPB" >/dev/null 2>&1 && fail "b's replies passed an empty white list"
ovly_console a "no whitelist enable"
ovly_wait 10 "b -> a after no whitelist enable" ip netns exec "$NSB" ping -c 1 -W 1 "$IPA"

# ---- blacklist enable without its group binds nothing -------------------------------------
ovly_console a quit acl-view "no ip-group mirvak.blist" quit ovlyc-view "blacklist enable"
ovly_console_wait a "show status" " blacklist: disabled "
grep -q "Can't find ip pool" "$OVLY_DIR_a/out" || fail "no message for a missing black list group"
ovly_wait 10 "b -> a with nothing bound" ip netns exec "$NSB" ping -c 1 -W 1 "$IPA"

ovly_cleanup
ovly_host_check
exit 0
