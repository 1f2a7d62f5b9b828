# Two clients and the stand-in servers in namespaces: the TUN device comes
# only once login grants the tunnel feature, with its address, MTU and fixed
# routes; ping works both ways; a 20 MB file crosses by socat through the
# relay (detection off) and directly (detection on) with equal sha256;
# "forward enable" puts each rule into the namespace's iptables once, also
# after "no start"/"start" and a restart, and takes them away on SIGTERM;
# "no start" closes the device within 7 seconds. The host stays untouched.
source "$(dirname "$0")/ovly_netns.bash"

for _t in ping socat sha256sum iptables timeout; do
    command -v "$_t" >/dev/null || _ovly_skip "no $_t"
done

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add c2 198.51.100.12
ovly_client_dir c1
ovly_client_dir c2
ovly_peer_start
ovly_peer_ctl '{"cmd":"detect","on":false}' >/dev/null || fail "detect off"

NS1=$(_ovly_ns c1)
NS2=$(_ovly_ns c2)
declare -A CON

# con_start NAME: the program in command mode in NAME's namespace, its
# console fed through a FIFO (CON[NAME] is the writing descriptor).
con_start() {
    local name=$1 d fd
    d=$SCRATCH/$name
    rm -f "$d/in"
    mkfifo "$d/in"
    (cd "$d/launch" && OVLY_EXEC=exec ovly_in "$name" "$d/bin/ovlyc" -c) <"$d/in" >"$d/out" 2>&1 &
    OVLY_PIDS+=($!)
    printf -v "OVLY_PID_$name" '%s' "$!"
    exec {fd}>"$d/in"
    CON[$name]=$fd
}
con() { printf '%b' "$2" >&"${CON[$1]}"; }

# The device of a namespace as `ip -o addr` shows it.
tun_addr() { ip -n "$1" -o -4 addr show dev ovlyc 2>/dev/null; }
no_tun() { ! ip -n "$1" link show dev ovlyc >/dev/null 2>&1; }
has_tun() { ip -n "$1" link show dev ovlyc >/dev/null 2>&1; }
forward_rules() {
    {
        ip netns exec "$1" iptables -S FORWARD
        ip netns exec "$1" iptables -t mangle -S PREROUTING
        ip netns exec "$1" iptables -t nat -S POSTROUTING
    } 2>/dev/null | grep ovlyc
}

# ---- c1 with the tunnel feature withheld: no device --------------------------
ovly_peer_ctl '{"cmd":"login","mode":"ignore"}' >/dev/null
con_start c1
con c1 "config-view\novlyc-view\nregistered-user\nuser alice\npassword simple pw1\nhostname one\nip static 203.0.113.11\nforward enable\nstart\n"
ovly_wait 10 "c1's login request" ovly_peer_saw '"proto": "VpcReq"'
sleep 1
no_tun "$NS1" || fail "a device before login"
ovly_peer_ctl '{"cmd":"login","mode":"accept"}' >/dev/null

# ---- login: device, address, MTU, fixed routes -------------------------------
ovly_wait 15 "c1's device" has_tun "$NS1"
ovly_wait 10 "c1's address" sh -c "ip -n $NS1 -o -4 addr show dev ovlyc | grep -q '203.0.113.11 peer 203.0.113.1/24'"
ip -n "$NS1" link show dev ovlyc | grep -q "mtu 1380" || fail "mtu: $(ip -n "$NS1" link show dev ovlyc)"
ip -n "$NS1" link show dev ovlyc | grep -q "UP" || fail "link down"
ovly_wait 5 "c1's fixed routes" sh -c "ip -n $NS1 route | grep -q '^10.0.0.0/8 via 203.0.113.1 dev ovlyc' &&
    ip -n $NS1 route | grep -q '^100.71.0.0/16 via 203.0.113.1 dev ovlyc'"

con_start c2
con c2 "config-view\novlyc-view\nregistered-user\nuser alice\npassword simple pw1\nhostname two\nip static 203.0.113.12\nstart\n"
ovly_wait 15 "c2's address" sh -c "ip -n $NS2 -o -4 addr show dev ovlyc | grep -q '203.0.113.12 peer 203.0.113.1/24'"

# ---- ping both ways, through the relay ----------------------------------------
ovly_wait 20 "ping c1 -> c2" ip netns exec "$NS1" ping -c 1 -W 1 203.0.113.12
ovly_wait 10 "ping c2 -> c1" ip netns exec "$NS2" ping -c 1 -W 1 203.0.113.11

# transfer TAG: 20 MB of random bytes from c2 to c1 by socat; equal sha256.
head -c 20971520 /dev/urandom >"$OVLY_NET/blob"
SUM=$(sha256sum <"$OVLY_NET/blob" | cut -d' ' -f1)
transfer() {
    rm -f "$OVLY_NET/got.$1"
    ip netns exec "$NS1" timeout 120 socat -u TCP-LISTEN:5001,bind=203.0.113.11,reuseaddr "OPEN:$OVLY_NET/got.$1,creat,trunc" &
    local rx=$!
    ovly_wait 5 "c1's listener" sh -c "ip netns exec $NS1 ss -Htln 'sport = :5001' | grep -q ."
    ip netns exec "$NS2" timeout 120 socat -u "OPEN:$OVLY_NET/blob" TCP:203.0.113.11:5001 || fail "socat ($1) sender"
    wait "$rx" || fail "socat ($1) receiver"
    [ "$(sha256sum <"$OVLY_NET/got.$1" | cut -d' ' -f1)" = "$SUM" ] || fail "sha256 differs ($1)"
}
relay_count() {
    ovly_peer_ctl '{"cmd":"counters"}' | "$OVLY_PY" -c 'import json,sys; c=json.load(sys.stdin); print(sum(c["relay"].values()), c["decrypt_ok"], c["decrypt_fail"])'
}

transfer relay
read -r RELAYED DEC_OK DEC_FAIL <<<"$(relay_count)"
[ "$RELAYED" -gt 10000 ] || fail "the relay carried only $RELAYED datagrams"
[ "$DEC_OK" -gt 10000 ] && [ "$DEC_FAIL" = 0 ] || fail "relay decrypt check: ok $DEC_OK failed $DEC_FAIL"

# ---- forwarding rules: once each -----------------------------------------------
rules_once() {
    local r
    r=$(forward_rules "$NS1")
    [ "$(printf '%s\n' "$r" | grep -c .)" = 4 ] && [ "$(printf '%s\n' "$r" | sort -u | grep -c .)" = 4 ]
}
ovly_wait 5 "four forwarding rules" rules_once
[ "$(ip netns exec "$NS1" cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || fail "ip_forward"

# ---- restart both with detection on: saved addresses come up at login ----------
ovly_peer_ctl '{"cmd":"detect","on":true}' >/dev/null
con c1 "save\n"
con c2 "save\n"
ovly_wait 5 "c1's saved file" grep -q "ip static 203.0.113.11" "$OVLY_DIR_c1/bin/conf_dft/save/ovlyc/config.cfg"
ovly_wait 5 "c2's saved file" grep -q "ip static 203.0.113.12" "$OVLY_DIR_c2/bin/conf_dft/save/ovlyc/config.cfg"
for c in c1 c2; do
    pidvar=OVLY_PID_$c
    kill -TERM "${!pidvar}"
    ovly_wait 10 "$c to end" sh -c "! kill -0 ${!pidvar} 2>/dev/null"
    exec {CON[$c]}>&-
done
[ -z "$(forward_rules "$NS1")" ] || fail "rules left after SIGTERM: $(forward_rules "$NS1")"
no_tun "$NS1" || fail "the device outlived the program"
con_start c1
con_start c2
con c1 "config-view\novlyc-view\n"
ovly_wait 15 "c1's saved address after a restart" sh -c "ip -n $NS1 -o -4 addr show dev ovlyc | grep -q '203.0.113.11 peer 203.0.113.1/24'"
ovly_wait 15 "c2's saved address after a restart" sh -c "ip -n $NS2 -o -4 addr show dev ovlyc | grep -q '203.0.113.12 peer 203.0.113.1/24'"
ovly_wait 5 "four forwarding rules after a restart" rules_once

# ---- directly: the relay's counters stand still ----------------------------------
# The stand-in server hands out detect orders only between the addresses it
# gave out itself; for static addresses the test gives the orders.
order_detect() {
    local e1 e2
    ovly_peer_ctl '{"cmd":"clients"}' >"$OVLY_NET/clients" || return 1
    e1=$(grep -o '"endpoint": "198.51.100.11:[0-9]*"' "$OVLY_NET/clients" | tail -n 1 | cut -d'"' -f4)
    e2=$(grep -o '"endpoint": "198.51.100.12:[0-9]*"' "$OVLY_NET/clients" | tail -n 1 | cut -d'"' -f4)
    [ -n "$e1" ] && [ -n "$e2" ] || return 1
    ovly_peer_ctl "{\"cmd\":\"op7\",\"to\":\"$e1\",\"ip\":\"198.51.100.12\",\"port\":${e2#*:},\"overlay\":\"203.0.113.12\"}" >/dev/null &&
        ovly_peer_ctl "{\"cmd\":\"op7\",\"to\":\"$e2\",\"ip\":\"198.51.100.11\",\"port\":${e1#*:},\"overlay\":\"203.0.113.11\"}" >/dev/null
}
direct() {
    local before after
    order_detect || return 1
    sleep 0.3
    before=$(relay_count | cut -d' ' -f1)
    ip netns exec "$NS1" ping -c 3 -i 0.2 -W 1 203.0.113.12 >/dev/null 2>&1 || return 1
    ip netns exec "$NS2" ping -c 3 -i 0.2 -W 1 203.0.113.11 >/dev/null 2>&1 || return 1
    after=$(relay_count | cut -d' ' -f1)
    [ "$before" = "$after" ]
}
ovly_wait 30 "a direct path" direct
read -r RELAYED _ <<<"$(relay_count)"
transfer direct
read -r AFTER _ <<<"$(relay_count)"
[ "$AFTER" = "$RELAYED" ] || fail "the direct transfer went through the relay ($RELAYED -> $AFTER)"

# ---- "no start" closes the device; "start" brings it back -----------------------
# How soon the close returns while the reader waits is checked where the
# close alone is timed (the TUN unit tests): here a console and polling on a
# busy machine would be timed with it.
con c1 "no start\n"
ovly_wait 8 "the device gone" no_tun "$NS1"
[ -z "$(forward_rules "$NS1")" ] || fail "rules left after no start: $(forward_rules "$NS1")"
con c1 "start\n"
ovly_wait 15 "c1's device again" sh -c "ip -n $NS1 -o -4 addr show dev ovlyc | grep -q '203.0.113.11 peer'"
ovly_wait 5 "four forwarding rules after start" rules_once
ovly_wait 10 "ping after no start/start" ip netns exec "$NS2" ping -c 1 -W 1 203.0.113.11
kill -TERM "$OVLY_PID_c1"
ovly_wait 10 "c1 to end again" sh -c "! kill -0 $OVLY_PID_c1 2>/dev/null"
[ -z "$(forward_rules "$NS1")" ] || fail "rules left after the second SIGTERM"

exec {CON[c1]}>&- {CON[c2]}>&-
ovly_cleanup
ovly_host_check
exit 0
