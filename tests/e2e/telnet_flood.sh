# A telnet flood against the real daemon, from namespaces of their own: with
# the daemon's descriptor limit at 1,024 (a small router's), one address
# opens 1,100 telnet connections and types nothing. Its sessions stop at the
# bound per address and the rest are closed at once, the daemon's
# descriptors stay far below the limit, another address still gets its
# telnet prompt and the web center's answer, and "show limit" counts the
# refusals. A session that never logs in is closed at its service's login
# time-out (shortened here to 2 s).
source "$(dirname "$0")/ovly_netns.bash"
HERE=$(cd "$(dirname "$0")" && pwd)

command -v curl >/dev/null || _ovly_skip "curl missing (test package list of scripts/deps.sh)"
command -v prlimit >/dev/null || _ovly_skip "prlimit missing (util-linux)"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.30 ATTACKER=198.51.100.31 OTHER=198.51.100.32
ovly_ns_add d $DAEMON
ovly_ns_add a $ATTACKER
ovly_ns_add o $OTHER
ovly_client_dir d
D=$SCRATCH/d/bin
SAVE=$D/conf_dft/save
mkdir -p "$SAVE/telnetserver" "$SAVE/localuser" "$SAVE/ws" "$SAVE/webcenter" "$D/conf_dft/plug/webcenter/web"
printf 'config-view\r\n    telnetserver-view\r\n        service 0\r\n            interactive\r\n            port 2325\r\n            timeout login 3600\r\n            server enable\r\n            quit\r\n        service 1\r\n            interactive\r\n            port 2326\r\n            timeout login 2\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/telnetserver/config.cfg"
# "op": bcrypt of "pw" at cost 4, for "show limit" behind the login.
HASH='$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW'
printf 'config-view\r\n    localuser-view\r\n        local-user op\r\n            password cipher %s\r\n            type telnet  \r\n            quit\r\n        quit\r\n    quit\r\n' "$HASH" >"$SAVE/localuser/config.cfg"
printf 'the web center\n' >"$D/conf_dft/plug/webcenter/web/index.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            port 18093\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$SAVE/webcenter/config.cfg"
ovly_client_start d
PID=$OVLY_PID_d
listening() { ovly_in d ss -Htln "sport = :$1" | grep -q .; }
for port in 2325 2326 18093; do ovly_wait 60 "port $port to listen" listening "$port"; done
prlimit --pid "$PID" --nofile=1024:1024 || fail "prlimit"
fds() { ls "/proc/$PID/fd" | wc -l; }
rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$PID/status"; }
IDLE_FDS=$(fds) IDLE_RSS=$(rss)

# tn.py ADDRESS PORT SCRIPT: one scripted telnet session from the caller's
# namespace; prints what it saw.
cat >"$SCRATCH/tn.py" <<'PY'
import re, socket, sys
host, port, script = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), timeout=60)
got = b""
def until(marker):
    global got
    while marker not in got:
        d = s.recv(4096)
        if not d:
            return False
        got += d
    return True
if script == "prompt":
    print("prompt" if until(b"user-view>") else "closed")
elif script == "limit":
    s.sendall(b"config-view\r\nop\r\npw\r\ntelnetserver-view\r\nshow limit\r\n")
    until(b"RefusedPerAddress:")
    until(b"telnetserver-view>")
    print(re.search(rb" MaxSession:[^\r]*", got).group().decode())
elif script == "idle":
    until(b"user-view>")
    # Types nothing; the server's close ends the wait.
    print("closed" if not until(b"never sent") else "open")
PY

# The flood holds its connections until its input closes.
mkfifo "$SCRATCH/flood.in"
ovly_in a "$OVLY_PY" "$HERE/telnet_flood.py" "$DAEMON" 2325 1100 <"$SCRATCH/flood.in" >"$SCRATCH/flood.out" 2>&1 &
FLOOD=$!
exec {HOLD}>"$SCRATCH/flood.in"
ovly_wait 180 "the flood to be decided" grep -q '^sessions' "$SCRATCH/flood.out"
read -r _ sessions _ refused _ unanswered <"$SCRATCH/flood.out"
FLOOD_FDS=$(fds) FLOOD_RSS=$(rss)
echo "one address, 1100 connections: $sessions sessions, $refused refused, $unanswered unanswered;" \
    "daemon descriptors $IDLE_FDS idle, $FLOOD_FDS flooded; RSS $IDLE_RSS kB idle, $FLOOD_RSS kB flooded"
[ "$sessions" = 8 ] && [ "$refused" = 1092 ] || fail "the flood got $sessions sessions, $refused refused, $unanswered unanswered"
[ "$FLOOD_FDS" -lt 256 ] || fail "the daemon holds $FLOOD_FDS descriptors under the flood"
# Another address is served meanwhile, by telnet and by the web center.
[ "$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2325 prompt)" = prompt ] || fail "no prompt for another address"
code=$(ovly_in o curl -s -o /dev/null --max-time 60 -w '%{http_code}' "http://$DAEMON:18093/index.htm")
[ "$code" = 200 ] || fail "the web center answered $code"
LIMIT=$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2325 limit)
# The sessions open: the flood's, this one and maybe the last one's, whose
# close the daemon may not have seen yet.
[[ "$LIMIT" =~ ^\ MaxSession:64,MaxSessionPerAddress:8,Sessions:(9|10),Refused:0,RefusedPerAddress:1092$ ]] ||
    fail "show limit: $LIMIT"
exec {HOLD}>&-
wait "$FLOOD"

# A session that types nothing before a login is closed at the time-out.
[ "$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2326 idle)" = closed ] || fail "an idle session stayed open"

ovly_cleanup
ovly_host_check
exit 0
