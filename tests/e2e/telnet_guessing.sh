# Telnet logins against the real daemon from namespaces of their own: a
# password check runs off the thread that serves every session, so a
# session whose check takes for ever does not hold up another session's
# command; and a guesser's wrong logins are slowed to a handful of checks
# while the owner from another address logs in.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.30 GUESSER=198.51.100.31 OWNER=198.51.100.32
ovly_ns_add d $DAEMON
ovly_ns_add g $GUESSER
ovly_ns_add o $OWNER
ovly_client_dir d
SAVE=$OVLY_DIR_d/bin/conf_dft/save
mkdir -p "$SAVE/telnetserver" "$SAVE/localuser"
printf 'config-view\r\n    telnetserver-view\r\n        service 0\r\n            interactive\r\n            port 2325\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/telnetserver/config.cfg"
# "op": bcrypt of "pw" at cost 4. "slow": a hash of the highest cost,
# whose check does not end within any test.
FAST='$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW'
SLOW='$2b$31$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW'
printf 'config-view\r\n    localuser-view\r\n        local-user op\r\n            password cipher %s\r\n            type telnet  \r\n            quit\r\n        local-user slow\r\n            password cipher %s\r\n            type telnet  \r\n            quit\r\n        quit\r\n    quit\r\n' "$FAST" "$SLOW" >"$SAVE/localuser/config.cfg"
ovly_client_start d
listening() { ovly_in d ss -Htln "sport = :$1" | grep -q .; }
ovly_wait 60 "telnet to listen" listening 2325

# Telnet sessions by raw socket: tn.py ADDRESS SCRIPT runs one of the
# scripted sessions below and prints what it counted.
cat >"$SCRATCH/tn.py" <<'PY'
import socket, sys, time

host, script = sys.argv[1], sys.argv[2]

def until(s, marker, got=b"", secs=60):
    end = time.time() + secs
    s.settimeout(1)
    while marker not in got:
        if time.time() > end:
            sys.exit("no %r after %r" % (marker, got[-300:]))
        try:
            d = s.recv(4096)
        except socket.timeout:
            continue
        if not d:
            sys.exit("closed after %r" % got[-300:])
        got += d
    return got

def session():
    s = socket.create_connection((host, 2325), timeout=60)
    until(s, b"user-view>")
    return s

if script == "guess":
    # Wrong passwords for "op" on one session until the daemon has told
    # it to wait a few times; counts the checks that ran.
    s = session()
    checked = refused = 0
    for i in range(200):
        s.sendall(b"config-view\r\n")
        until(s, b"User: ")
        s.sendall(b"op\r\n")
        until(s, b"Password: ")
        s.sendall(b"wrong-%d\r\n" % i)
        got = until(s, b"user-view>")
        if b"Too many failed logins from here" in got:
            refused += 1
            if refused >= 3:
                break
        else:
            checked += 1
    print(checked, refused)
elif script == "owner":
    s = session()
    s.sendall(b"config-view\r\nop\r\npw\r\n")
    until(s, b"config-view>")
    print("in")
elif script == "stuck":
    # A check that never ends; the session stays open until the test ends.
    s = session()
    s.sendall(b"config-view\r\nslow\r\nanything\r\n")
    until(s, b"Password: ")
    print("waiting", flush=True)
    time.sleep(3600)
elif script == "other":
    # Served while the check above runs: a new session's prompt, and the
    # answer to a command.
    s = session()
    s.sendall(b"nosuch\r\n")
    until(s, b"Command not found.")
    print("served")
PY

# The guesser is slowed: refused again and again after its free failures,
# with few checks run; the owner from elsewhere logs in meanwhile.
read -r checked refused < <(ovly_in g "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" guess) || fail "guesser session"
echo "guesser: $checked checked, $refused refused"
[ "$refused" = 3 ] || fail "the guesser was refused $refused times"
[ "$checked" -le 15 ] || fail "$checked of the guesser's logins were checked"
[ "$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" owner)" = in ] || fail "the owner could not log in"

# A session whose check never ends does not hold up another's commands.
ovly_in g "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" stuck >"$SCRATCH/stuck.out" 2>&1 &
STUCK=$!
ovly_wait 60 "the endless check to start" grep -q waiting "$SCRATCH/stuck.out"
[ "$(ovly_in o "$OVLY_PY" "$SCRATCH/tn.py" "$DAEMON" other)" = served ] || fail "another session was not served"
kill "$STUCK" 2>/dev/null
wait "$STUCK" 2>/dev/null

ovly_cleanup
ovly_host_check
exit 0
