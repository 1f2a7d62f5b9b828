#!/usr/bin/env bash
# What guessing the Basic credentials of published web rules costs the
# overlay daemon and its tunnel, by hand (not CI). The daemon (c1) logs in
# to the test peer beside a second client (c2) that pings c1 through the
# tunnel every 0.1 s; for 10 s each, outside users behind the peer's TCP
# front (tests/peer/front_kcp.py) send nothing (idle, the reference), wrong
# guesses at a rule with its own account on one kept-alive connection, and
# wrong guesses at a group member's password from 16 addresses as the node
# names them.
# Prints per phase the guesses sent, checked (401) and refused (told to wait
# or busy), the CPU time of "ovlyc_main" (which carries the tunnel) and of
# the check thread, the daemon's RSS, and the pings' loss, average and
# maximum round trip.
#   sudo bench/basic_guess.sh [ovlyc binary]   (default: build/bench/ovlyc)
source "$(dirname "$0")/overlay_netns.bash"
SECS=10
PN=pn.ovly.test

ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add c2 198.51.100.12
ovly_ns_add user 198.51.100.50
ovly_client_dir c1
ovly_client_dir c2
ovly_peer_start --plugin "$OVLY_PEER_DIR/front_kcp.py" --feature 9 --pn-domain "$PN"
mkdir -p "$SCRATCH/www"
printf 'inside\n' >"$SCRATCH/www/who.txt"
(cd "$SCRATCH/www" && OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" -m http.server 8080 --bind 127.0.0.1) >/dev/null 2>&1 &
OVLY_PIDS+=($!)
# c2 first: the front sends to the newest client.
ovly_login c2 198.51.100.12
ovly_console_start c1
ovly_console c1 config-view users-view "user carol password pw-carol-1" "user carol group webers" quit
ovly_console c1 ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 15 "c1 online" _ovly_online 198.51.100.11
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"
ovly_console c1 "public-service web rule auth -p 8080 -H -a bob:pw-bob-1" "public-service web rule grp -p 8080 -H -g webers"
ovly_console_wait c1 "show public-service web rule" "Name:grp,"
T1=$(ovly_tunnel_of 198.51.100.11)
for PID in $(ip netns pids "$(_ovly_ns c1)"); do [ "$(cat "/proc/$PID/comm")" = ovlyc ] && break; done
TICKS=$(getconf CLK_TCK)
ovly_wait 20 "ping c2 -> c1" ovly_in c2 ping -c 1 -W 1 "$T1"
ovly_peer_ctl '{"cmd":"front","listen":"'"$OVLY_REG_IP:9000"'","conv":1,"first_sender":"198.51.100.60:1000"}' >/dev/null
for a in $(seq 1 16); do
    ovly_peer_ctl '{"cmd":"front","listen":"'"$OVLY_REG_IP:$((9100 + a))"'","conv":1,"first_sender":"198.51.100.'$((100 + a))':1000"}' >/dev/null
done

# The guessers: wrong guesses for SECS seconds on one connection per port;
# prints "sent checked refused".
cat >"$SCRATCH/flood.py" <<'PY'
import base64, socket, sys, threading, time
host, rule, secs, ports = sys.argv[1], sys.argv[2], float(sys.argv[3]), [int(p) for p in sys.argv[4:]]
counts = [0, 0, 0]
lock = threading.Lock()
def guess(port):
    s = socket.create_connection((host, port), timeout=120)
    f = s.makefile("rb")
    end = time.time() + secs
    i = 0
    while time.time() < end:
        i += 1
        user = "carol" if rule == "grp" else "bob"
        cred = base64.b64encode(("%s:guess-%d" % (user, i)).encode()).decode()
        s.sendall(("GET /who.txt HTTP/1.1\r\nHost: abc-%s.pn.ovly.test\r\nAuthorization: Basic %s\r\n\r\n" % (rule, cred)).encode())
        status, length = f.readline(), 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        f.read(length)
        with lock:
            counts[0] += 1
            counts[1 if b" 401 " in status else 2] += 1
threads = [threading.Thread(target=guess, args=(p,)) for p in ports]
for t in threads: t.start()
for t in threads: t.join()
print(*counts)
PY

thread_ticks() {
    local t total=0
    for t in /proc/$PID/task/*; do
        [ "$(cat "$t/comm" 2>/dev/null)" = "$1" ] && total=$((total + $(awk '{print $14 + $15}' "$t/stat")))
    done
    echo "$total"
}
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$PID/status"; }

# run PHASE: prints "sent checked refused main_ms check_ms rss_kb loss avg_ms max_ms".
run() {
    local phase=$1 m0 c0 m1 c1 counts="0 0 0" ping
    m0=$(thread_ticks ovlyc_main) c0=$(thread_ticks ovlyc_pwcheck)
    ovly_in c2 ping -q -c $((SECS * 10)) -i 0.1 -W 10 "$T1" >"$SCRATCH/ping.$phase" 2>&1 &
    ping=$!
    case $phase in
    idle) ovly_in user "$OVLY_PY" -c "import time; time.sleep($SECS)" ;;
    own-account) counts=$(ovly_in user "$OVLY_PY" "$SCRATCH/flood.py" "$OVLY_REG_IP" auth $SECS 9000) ;;
    group) counts=$(ovly_in user "$OVLY_PY" "$SCRATCH/flood.py" "$OVLY_REG_IP" grp $SECS $(seq 9101 9116)) ;;
    esac
    wait "$ping"
    m1=$(thread_ticks ovlyc_main) c1=$(thread_ticks ovlyc_pwcheck)
    echo "$counts $(((m1 - m0) * 1000 / TICKS)) $(((c1 - c0) * 1000 / TICKS)) $(rss_kb)" \
        "$(grep -o '[0-9.]*% packet loss' "$SCRATCH/ping.$phase" | cut -d' ' -f1)" \
        "$(awk -F'[/ ]' '/^rtt/ { print $8, $9 }' "$SCRATCH/ping.$phase")"
}

printf '%-12s %6s %7s %7s %8s %9s %8s %6s %8s %8s\n' phase sent checked refused main_ms check_ms rss_kb loss ping_avg ping_max
for phase in idle own-account group; do
    read -r sent checked refused main check rss loss avg max < <(run $phase)
    printf '%-12s %6s %7s %7s %8s %9s %8s %6s %8s %8s\n' "$phase" "$sent" "$checked" "$refused" "$main" "$check" \
        "$rss" "$loss" "$avg" "$max"
done
ovly_console c1 "quit force"
ovly_cleanup
