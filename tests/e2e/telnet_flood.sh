# A telnet flood against the real daemon, from namespaces of their own: with
# the daemon's descriptor limit at 1,024 (a small router's), one address
# opens 1,100 telnet connections and types nothing. Its sessions stop at the
# bound per address and the rest are closed at once, the daemon's
# descriptors stay far below the limit, another address still gets its
# telnet prompt and the web center's answer, and "show limit" counts the
# refusals. Then eight addresses open the bound of each (64 sessions, every
# place there is) and keep typing empty lines without logging in: they take
# at most three quarters of the places, the owner on loopback and a user
# from another address still get their prompt, and that user logs in. A
# session that never logs in is closed at its service's login deadline
# (shortened here to 2 s), one that types all the while too, counted from
# its connection; one that has logged in is not.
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
FLOODERS=198.51.100.40,198.51.100.41,198.51.100.42,198.51.100.43,198.51.100.44,198.51.100.45,198.51.100.46,198.51.100.47
ovly_ns_add b ${FLOODERS//,/ }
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
import re, socket, sys, time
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
elif script in ("typing", "typing-logged-in"):
    # Types an empty line every 0.3 s: "closed" when the server ends the
    # session, "open" after 60 s, or, logged in, after three times the
    # 2 s login deadline from the connection.
    start = time.monotonic()
    until(b"user-view>")
    bound = 60
    if script == "typing-logged-in":
        s.sendall(b"config-view\r\nop\r\npw\r\n")
        until(b"config-view>")
        bound = 6
    s.settimeout(0.3)
    state = "open"
    while time.monotonic() - start < bound:
        try:
            s.sendall(b"\r\n")
            if not s.recv(4096):
                state = "closed"
                break
        except socket.timeout:
            pass
        except OSError:
            state = "closed"
            break
    print(state)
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
[[ "$LIMIT" =~ ^\ MaxSession:64,MaxSessionPerAddress:8,Sessions:(9|10),Refused:0,RefusedPerAddress:1092(,|$) ]] ||
    fail "show limit: $LIMIT"
exec {HOLD}>&-
wait "$FLOOD"

# Eight addresses, eight sessions from each, all typing an empty line every
# second and opening again what the server closes: every place there is.
mkfifo "$SCRATCH/flood8.in"
ovly_in b "$OVLY_PY" "$HERE/telnet_flood.py" "$DAEMON" 2325 8 "$FLOODERS" 1 <"$SCRATCH/flood8.in" >"$SCRATCH/flood8.out" 2>&1 &
FLOOD8=$!
exec {HOLD8}>"$SCRATCH/flood8.in"
ovly_wait 180 "the eight addresses' flood to be decided" grep -q '^sessions' "$SCRATCH/flood8.out"
echo "eight addresses, 8 connections each: $(head -n 1 "$SCRATCH/flood8.out")"
got=$(ovly_in d "$OVLY_PY" "$SCRATCH/tn.py" 127.0.0.1 2325 prompt)
[ "$got" = prompt ] || fail "under the eight addresses' flood the owner on loopback got no prompt: $got"
got=$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2325 prompt)
[ "$got" = prompt ] || fail "under the eight addresses' flood another address got no prompt: $got"
LIMIT=$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2325 limit) || fail "another address could not log in under the flood"
echo "under the flood: $LIMIT"
[[ "$LIMIT" =~ ,Sessions:([0-9]+),.*,MaxOutsideBeforeLogin:48,Evicted:([0-9]+)$ ]] || fail "show limit: $LIMIT"
# The flood's 48 at most, this session and the prompts' that may not be
# closed yet.
[ "${BASH_REMATCH[1]}" -le 51 ] && [ "${BASH_REMATCH[2]}" -ge 16 ] || fail "show limit under the flood: $LIMIT"
exec {HOLD8}>&-
wait "$FLOOD8" || fail "the eight addresses' flood"
echo "eight addresses: $(tail -n 1 "$SCRATCH/flood8.out")"

# Before a login the deadline counts from the connection: a session that
# types nothing, and one that types all the while, are closed at it; one
# that has logged in is not.
[ "$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2326 idle)" = closed ] || fail "an idle session stayed open"
[ "$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2326 typing)" = closed ] ||
    fail "a session that typed without logging in outlived its login deadline"
[ "$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" 2326 typing-logged-in)" = open ] ||
    fail "a session that had logged in was closed at the login deadline"

ovly_cleanup
ovly_host_check
exit 0
