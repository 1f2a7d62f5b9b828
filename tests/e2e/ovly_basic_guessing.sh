# Guessing the Basic credentials of published web rules, as an outside user
# would, through the stand-in public node's TCP front
# (tests/peer/front_kcp.py), against the real client:
# - 1,000 wrong guesses on one kept-alive connection to a rule with its own
#   account reach the comparison only a few times, the rest are told to
#   wait, and the right credential is then refused as well while another
#   address is admitted (before, every guess was checked and the right one
#   admitted at once);
# - 65 outside addresses (as the node names them) with 6 wrong guesses each
#   at a group rule's member do not get the member's right password
#   admitted (before, the 65th address pushed the first out of the limit);
# - while outside users' group checks run, pings between two clients
#   through the tunnel are all answered, and the checks ran on the client's
#   check thread, not on the loop that carries the tunnel.
source "$(dirname "$0")/ovly_netns.bash"

[ -f "$OVLY_PEER_DIR/front_kcp.py" ] || _ovly_skip "the test peer has no TCP front (tests/peer/front_kcp.py)"
for _t in ping base64; do
    command -v "$_t" >/dev/null || _ovly_skip "no $_t"
done
unset _t

PN=pn.ovly.test
ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add c2 198.51.100.12
ovly_ns_add user 198.51.100.50
ovly_client_dir c1
ovly_client_dir c2
# Feature bit 1: rules are keyed by their names rather than random ones.
ovly_peer_start --plugin "$OVLY_PEER_DIR/front_kcp.py" --feature 9 --pn-domain "$PN"

WWW=$SCRATCH/www
mkdir -p "$WWW"
printf 'inside\n' >"$WWW/who.txt"
(cd "$WWW" && OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" -m http.server 8080 --bind 127.0.0.1) \
    >"$OVLY_NET/http.out" 2>&1 &
OVLY_PIDS+=($!)

# c2 first: the front sends to the newest client.
ovly_login c2 198.51.100.12
ovly_console_start c1
ovly_console c1 config-view users-view "user carol password pw-carol-1" "user carol group webers" quit
ovly_console c1 ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 15 "c1 online" _ovly_online 198.51.100.11
ovly_wait 20 "UpdataPn from the node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"
ovly_wait 10 "the web server" ovly_in c1 curl -sf -o /dev/null http://127.0.0.1:8080/who.txt
ovly_console c1 "public-service web rule auth -p 8080 -H -a bob:pw-bob-1" \
    "public-service web rule grp -p 8080 -H -g webers"
ovly_console_wait c1 "show public-service web rule" "Name:grp,"

# front PORT ADDRESS: a front at PORT whose connections the node says come
# from ADDRESS.
front() {
    ovly_peer_ctl '{"cmd":"front","listen":"'"$OVLY_REG_IP:$1"'","conv":1,"first_sender":"'"$2"':1000"}' \
        >/dev/null || fail "front at $1"
}

# guess.py PORT HOST OUT USER:PASSWORD...: one kept-alive connection to the
# front at PORT; each credential in turn (a word "right:" before one marks
# the last). Writes "checked refused admitted last-answer" to OUT.
cat >"$SCRATCH/guess.py" <<'PY'
import base64, re, socket, sys
host, port, rule, out, creds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
# Bounds only end a failed run: with every core busy, a member's check
# waits behind others' on the client's one check thread.
s = socket.create_connection((host, port), timeout=600)
f = s.makefile("rb")
counts = {"checked": 0, "refused": 0, "admitted": 0}
last = ""
for cred in creds:
    value = base64.b64encode(cred.encode()).decode()
    s.sendall(("GET /who.txt HTTP/1.1\r\nHost: abc-%s.pn.ovly.test\r\nAuthorization: Basic %s\r\n\r\n"
               % (rule, value)).encode())
    status = f.readline().decode("latin-1")
    length, mirvak = 0, ""
    while True:
        line = f.readline().decode("latin-1").strip()
        if not line:
            break
        name, _, v = line.partition(":")
        if name.lower() == "content-length":
            length = int(v)
        if name == "MIRVAK":
            mirvak = v.strip()
    f.read(length)
    if " 401 " in status:
        counts["checked"] += 1
        last = "401"
    elif "Too many failed logins" in mirvak or "Busy" in mirvak:
        counts["refused"] += 1
        last = mirvak
    elif " 200 " in status:
        counts["admitted"] += 1
        last = "200"
    else:
        sys.exit("unexpected answer %r %r after %r" % (status, mirvak, counts))
with open(out, "w") as o:
    o.write("%d %d %d %s\n" % (counts["checked"], counts["refused"], counts["admitted"], last))
PY
guess() { ovly_in user "$OVLY_PY" "$SCRATCH/guess.py" "$OVLY_REG_IP" "$@"; }

# ---- a rule's own account -------------------------------------------------------

front 9000 198.51.100.60
WRONG=()
for i in $(seq 1 1000); do WRONG+=("bob:guess-$i"); done
guess 9000 auth "$SCRATCH/auth" "${WRONG[@]}" || fail "the guesses at the rule's own account"
read -r checked refused admitted _ <"$SCRATCH/auth"
echo "own account: $checked of 1000 checked, $refused told to wait"
[ "$admitted" = 0 ] && [ "$refused" -ge 900 ] || fail "1000 guesses were not limited: $(cat "$SCRATCH/auth")"
# Told to wait at least 2 s by the last answer, the guesser's right
# credential is refused too; from another address it is admitted.
for i in 1 2 3 4 5 6 7 8 9 10; do
    guess 9000 auth "$SCRATCH/auth" bob:guess-x || fail "a guess"
    [[ "$(cat "$SCRATCH/auth")" =~ wait\ ([0-9]+)\ s ]] && [ "${BASH_REMATCH[1]}" -ge 2 ] && break
done
guess 9000 auth "$SCRATCH/auth" bob:pw-bob-1 || fail "the right credential after the guesses"
read -r _ _ admitted _ <"$SCRATCH/auth"
[ "$admitted" = 0 ] || fail "the right credential was admitted during the wait"
front 9001 198.51.100.61
guess 9001 auth "$SCRATCH/auth" bob:pw-bob-1 || fail "the right credential from another address"
read -r _ _ admitted _ <"$SCRATCH/auth"
[ "$admitted" = 1 ] || fail "another address was held back: $(cat "$SCRATCH/auth")"

# ---- a group rule from 65 addresses, with pings through the tunnel ---------------

for PID in $(ip netns pids "$(_ovly_ns c1)"); do [ "$(cat "/proc/$PID/comm")" = ovlyc ] && break; done
# cpu NAME: the user and system ticks of c1's threads called NAME.
cpu() {
    local t total=0
    for t in /proc/$PID/task/*; do
        [ "$(cat "$t/comm" 2>/dev/null)" = "$1" ] || continue
        total=$((total + $(awk '{print $14 + $15}' "$t/stat")))
    done
    echo "$total"
}
CHECK_BEFORE=$(cpu ovlyc_pwcheck) LOOP_BEFORE=$(cpu ovlyc_main)
TUN_C1=$(ovly_tunnel_of 198.51.100.11)
ovly_wait 20 "ping c2 -> c1" ovly_in c2 ping -c 1 -W 1 $TUN_C1
ovly_in c2 ping -c 40 -i 0.2 -W 10 $TUN_C1 >"$SCRATCH/ping.out" 2>&1 &
PING=$!
GUESSERS=()
for a in $(seq 1 65); do
    front $((9100 + a)) "198.51.100.$((100 + a))"
    guess $((9100 + a)) grp "$SCRATCH/grp.$a" carol:w1 carol:w2 carol:w3 carol:w4 carol:w5 carol:w6 &
    GUESSERS+=($!)
    [ $((a % 4)) = 0 ] && { wait "${GUESSERS[@]}" || fail "a group guesser"; GUESSERS=(); }
done
wait "${GUESSERS[@]}" || fail "a group guesser"
guess 9101 grp "$SCRATCH/grp.first" carol:pw-carol-1 || fail "the first address's right password"
read -r _ _ admitted _ <"$SCRATCH/grp.first"
[ "$admitted" = 0 ] || fail "after 65 addresses x 6 guesses the first one's right password was admitted"
wait "$PING" || true
cat "$SCRATCH/ping.out"
grep -q '^40 packets transmitted, 40 received' "$SCRATCH/ping.out" || fail "pings were lost while guesses were checked"
checks=$(( $(cat "$SCRATCH"/grp.[0-9]* | awk '{s += $1} END {print s}') ))
echo "group: $checks of 390 guesses checked"
CHECK_CPU=$(($(cpu ovlyc_pwcheck) - CHECK_BEFORE)) LOOP_CPU=$(($(cpu ovlyc_main) - LOOP_BEFORE))
echo "CPU ticks: check thread $CHECK_CPU, ovlyc_main $LOOP_CPU"
[ "$CHECK_CPU" -gt 0 ] || fail "no check ran on the check thread"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
