# Password guessing against the real daemon from a namespace of its own: a
# guesser with a dozen connections looping wrong web-center logins is
# slowed to a handful of checks, and the owner logging in from another
# address is answered at once every time (before, the guesser kept the
# password-check queue full and the owner's logins were closed unanswered).
# The users web API counts wrong validation codes per address the same way.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.20 GUESSER=198.51.100.21 OWNER=198.51.100.22
ovly_ns_add d $DAEMON
ovly_ns_add g $GUESSER
ovly_ns_add o $OWNER
ovly_client_dir d
SAVE=$OVLY_DIR_d/bin/conf_dft/save
mkdir -p "$SAVE/ws" "$SAVE/webcenter" "$SAVE/localuser" "$SAVE/users" "$OVLY_DIR_d/bin/conf_dft/plug/webcenter/web"
PORT=18094 API_PORT=18095
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 0.0.0.0\r\n            port %s\r\n            service enable\r\n            quit\r\n        gateway api\r\n            type tcp\r\n            ip address 0.0.0.0\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        service users\r\n            bind gateway api\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" "$API_PORT" >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        need login\r\n        quit\r\n    quit\r\n' >"$SAVE/webcenter/config.cfg"
printf 'config-view\r\n    users-view\r\n        webapi bind ws-service users\r\n        quit\r\n    quit\r\n' >"$SAVE/users/config.cfg"
# The account is hashed at the full cost when the configuration replays,
# so that each check takes as long as it does in the field.
printf 'config-view\r\n    localuser-view\r\n        local-user admin\r\n            password simple owner-pw\r\n            type web  \r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/localuser/config.cfg"
ovly_client_start d
listening() { ovly_in d ss -Htln "sport = :$1" | grep -q .; }
ovly_wait 60 "the web center to listen" listening $PORT
ovly_wait 60 "the users web API to listen" listening $API_PORT

# The guesser: 12 keep-alive connections, each looping wrong logins for
# "admin" until told to stop; the answers are counted by kind.
STOP=$SCRATCH/stop COUNTS=$SCRATCH/counts
ovly_in g "$OVLY_PY" - "$DAEMON" "$PORT" "$STOP" "$COUNTS" >"$SCRATCH/guesser.out" 2>&1 <<'PY' &
import json, os, socket, sys, threading, time
from e2e_sock import http_body
host, port, stop, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
counts = {"sent": 0, "auth_failed": 0, "wait": 0, "busy": 0, "closed": 0, "success": 0, "other": 0}
lock = threading.Lock()

def note(kind):
    with lock:
        counts[kind] += 1

def dump():
    with lock:
        text = json.dumps(counts)
    with open(out + ".tmp", "w") as f:
        f.write(text)
    os.replace(out + ".tmp", out)

def guess(n):
    s = None
    i = 0
    while not os.path.exists(stop) and i < 20000:
        i += 1
        if s is None:
            s = socket.create_connection((host, port), timeout=120)
        form = "UserName=admin&Password=guess-%d-%d" % (n, i)
        req = "POST /login.cgi HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (len(form), form)
        try:
            s.sendall(req.encode())
            note("sent")
            body = http_body(s)
        except OSError:
            body = None
        if body is None:
            note("closed")
            s.close()
            s = None
        elif "Auth failed" in body:
            note("auth_failed")
        elif "Too many failed logins" in body:
            note("wait")
            # Refusals cost the daemon little; the pause spares the machine
            # that runs the test, not the daemon.
            time.sleep(0.02)
        elif "Busy" in body:
            note("busy")
            time.sleep(0.02)
        elif "Success" in body:
            note("success")
        else:
            note("other")

threads = [threading.Thread(target=guess, args=(n,)) for n in range(12)]
for t in threads:
    t.start()
while any(t.is_alive() for t in threads):
    dump()
    time.sleep(0.1)
dump()
PY
GUESSER_PID=$!
count() { "$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))' "$COUNTS" "$1" 2>/dev/null || echo 0; }
# The guesser is under way once its first dozen answers are in.
answered() { [ -f "$COUNTS" ] && [ $(( $(count auth_failed) + $(count wait) + $(count busy) + $(count closed) )) -ge 12 ]; }
ovly_wait 120 "the guesser's first answers" answered

# The owner, from another address, logs in three times while the guessing
# goes on; each is answered, and accepted.
for i in 1 2 3; do
    got=$(ovly_in o curl -sS -m 120 --data "UserName=admin&Password=owner-pw" "http://$DAEMON:$PORT/login.cgi" 2>&1)
    [ "$got" = '{"result":"Success"}' ] || { cat "$COUNTS" >&2; fail "owner login $i: '$got'"; }
done
touch "$STOP"
wait "$GUESSER_PID" || { cat "$SCRATCH/guesser.out" >&2; fail "guesser failed"; }
cat "$COUNTS"; echo
# Of the guesser's attempts only its free failures and a few more after
# growing waits reached a password check; the rest were refused at once.
checked=$(count auth_failed)
[ "$checked" -le 15 ] || fail "$checked of the guesser's attempts were checked"
[ "$(count wait)" -ge 1 ] || fail "the guesser was never told to wait"
[ "$(count success)" = 0 ] && [ "$(count other)" = 0 ] || fail "unexpected answers to the guesser"

# The users web API: wrong validation codes from the guesser's address
# make it wait; the owner's address still has its code checked.
api() { ovly_in "$1" curl -sS -m 60 --data "$2" "http://$DAEMON:$API_PORT/webapi.cgi"; }
FORM='do=user_modify_pwd&username=admin&old_password=x&password=y&vldcode=ZZZZ'
waited=0
for i in $(seq 1 12); do
    got=$(api g "$FORM")
    case $got in
    '{"success":false, "reason":"Validate code error"}') ;;
    '{"success":false, "reason":"wait"}') waited=$((waited + 1)) ;;
    *) fail "users API attempt $i: '$got'" ;;
    esac
done
[ "$waited" -ge 1 ] || fail "wrong codes never made the guesser wait"
got=$(api o "$FORM")
[ "$got" = '{"success":false, "reason":"Validate code error"}' ] || fail "owner's address: '$got'"

ovly_cleanup
ovly_host_check
exit 0
