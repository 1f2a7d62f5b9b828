# Clients that a port mapping relays from loopback are judged by their own
# addresses, from namespaces of their own against the real daemon:
# - 300 connections opened and closed through a mapping to the telnet
#   server leave the owner's loopback access to the web center as it was
#   (before, every loopback client was refused for two minutes);
# - so do 300 short sessions through a mapping to the web center itself,
#   whose clients the web center must remember for a while (before, past
#   256 of them every loopback client was redirected for two minutes),
#   while the outsider's own command through the mapping is still refused;
# - an outsider's wrong web-center logins through a mapping slow that
#   outsider, not the owner on loopback nor a second outsider (before, all
#   of them were told to wait), also when the mapping leads to a TLS
#   gateway (before, every client there counted as loopback);
# - 64 connections held through a mapping take that outsider's places, not
#   loopback's (before, the owner's next connection was closed unanswered);
# - telnet sessions held through a mapping count against the outsider's
#   address, not loopback's (before, the owner's telnet was refused).
source "$(dirname "$0")/ovly_netns.bash"

command -v curl >/dev/null || _ovly_skip "curl missing (test package list of scripts/deps.sh)"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.20 OUTSIDER=198.51.100.21 OTHER=198.51.100.22 TLS_GUESSER=198.51.100.23
ovly_ns_add d $DAEMON
ovly_ns_add g $OUTSIDER
ovly_ns_add h $OTHER
ovly_ns_add k $TLS_GUESSER
ovly_client_dir d
SAVE=$OVLY_DIR_d/bin/conf_dft/save
mkdir -p "$SAVE/ws" "$SAVE/webcenter" "$SAVE/localuser" "$SAVE/telnetserver" "$SAVE/port_mapping" \
    "$OVLY_DIR_d/bin/conf_dft/plug/webcenter/web"
printf 'the web center\n' >"$OVLY_DIR_d/bin/conf_dft/plug/webcenter/web/index.htm"
WC=18080 WC_MAP=18081 TEL=2324 TEL_MAP=2325 WCS=18443 WCS_MAP=18084
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        gateway secure\r\n            type ssl\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            bind gateway secure\r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$WC" "$WCS" >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$SAVE/webcenter/config.cfg"
# bcrypt of "pw" at cost 4.
printf 'config-view\r\n    localuser-view\r\n        local-user admin\r\n            password cipher %s\r\n            type web  \r\n            quit\r\n        quit\r\n    quit\r\n' \
    '$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW' >"$SAVE/localuser/config.cfg"
printf 'config-view\r\n    telnetserver-view\r\n        service 1\r\n            interactive\r\n            port %s\r\n            ip 127.0.0.1\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$TEL" >"$SAVE/telnetserver/config.cfg"
printf 'config-view\r\n    port-mapping-view\r\n        rule tcp:%s rs 127.0.0.1 %s\r\n        rule tcp:%s enable\r\n        rule tcp:%s rs 127.0.0.1 %s\r\n        rule tcp:%s enable\r\n        rule tcp:%s rs 127.0.0.1 %s\r\n        rule tcp:%s enable\r\n        quit\r\n    quit\r\n' \
    "$WC_MAP" "$WC" "$WC_MAP" "$TEL_MAP" "$TEL" "$TEL_MAP" "$WCS_MAP" "$WCS" "$WCS_MAP" >"$SAVE/port_mapping/config.cfg"
ovly_client_start d
listening() { ovly_in d ss -Htln "sport = :$1" | grep -q .; }
for port in $WC $WC_MAP $TEL $TEL_MAP $WCS $WCS_MAP; do ovly_wait 60 "port $port to listen" listening "$port"; done

# The outsiders' side: client.py MODE HOST PORT ...
# A last argument "tls" speaks TLS to the port (the program's own
# certificate, not checked).
cat >"$SCRATCH/client.py" <<'PY'
import os, re, socket, ssl, sys, time
from e2e_sock import http_body, read_until
tls = sys.argv[-1] == "tls"
if tls:
    sys.argv.pop()
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])

def connect():
    s = socket.create_connection((host, port), timeout=120)
    if not tls:
        return s
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(s)

def login(s, password):
    form = "UserName=admin&Password=" + password
    s.sendall(("POST /login.cgi HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: %d\r\n\r\n%s" % (len(form), form)).encode())
    return http_body(s)

if mode == "telnet":
    # Opens, types a line, waits for the telnet server's answer, closes: N times.
    answered = 0
    for _ in range(int(sys.argv[4])):
        s = socket.create_connection((host, port), timeout=120)
        s.sendall(b"show version\r\n")
        if s.recv(1):
            answered += 1
        s.close()
    print(answered)
elif mode == "prompt":
    # What a telnet client is told first: its prompt, or why it has none.
    s = socket.create_connection((host, port), timeout=120)
    buf = read_until(s, b"user-view>")
    print("prompt" if b"user-view>" in buf else "closed: " + buf.decode("latin-1").strip())
elif mode == "telnet-hold":
    # N telnet sessions that type nothing, each prompted, held until the
    # file STOP exists.
    stop, n = sys.argv[4], int(sys.argv[5])
    held = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=120)
        buf = read_until(s, b"user-view>")
        if b"user-view>" not in buf:
            sys.exit("held session %d closed: %r" % (len(held) + 1, buf))
        held.append(s)
    print("held", flush=True)
    while not os.path.exists(stop):
        time.sleep(0.2)
elif mode == "web":
    # N short sessions, each one page and closed: prints how many were
    # answered 200.
    ok = 0
    for _ in range(int(sys.argv[4])):
        s = connect()
        s.sendall(b"GET /index.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        if read_until(s, b"\r\n").startswith(b"HTTP/1.1 200 "):
            ok += 1
        s.close()
    print(ok)
elif mode == "login":
    s = connect()
    print(login(s, sys.argv[4]))
elif mode == "guess":
    # Wrong passwords until told to wait 2 s or more; prints the counts.
    checked = refused = 0
    s = None
    for i in range(200):
        s = s or connect()
        body = login(s, "guess-%d" % i)
        if body is None:
            s.close()
            s = None
        elif "Auth failed" in body:
            checked += 1
        elif "Too many failed logins" in body:
            refused += 1
            if int(re.search(r"wait (\d+) s", body).group(1)) >= 2:
                break
            time.sleep(0.2)
        else:
            sys.exit("unexpected answer: %r" % body)
    print(checked, refused)
elif mode == "hold":
    # N connections, each in a login whose body comes slowly, until the
    # file STOP exists; then one more, which must find no place. The body
    # declared fits a login form: a longer one is refused before it is read.
    stop, n = sys.argv[4], int(sys.argv[5])
    head = b"POST /login.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\nUserName="
    held = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=120)
        s.sendall(head)
        held.append(s)
    print("held", flush=True)
    while not os.path.exists(stop):
        for s in held:
            s.sendall(b"a")
        time.sleep(0.5)
    s = socket.create_connection((host, port), timeout=120)
    s.sendall(b"GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n")
    try:
        got = s.recv(100)
    except ConnectionResetError:
        got = b""
    print("extra:", "closed" if not got else got[:12].decode("latin-1"))
PY
client() { ovly_in "$1" "$OVLY_PY" "$SCRATCH/client.py" "${@:2}"; }
CMD="http://127.0.0.1:$WC/request.cgi?_do=cmd.show&cmd=show+version"
owner_cmd() { ovly_in d curl -sS -m 120 -o /dev/null -w '%{http_code}' "$CMD"; }
[ "$(owner_cmd)" = 200 ] || fail "the owner on loopback was not served at the start"

# ---- ended sessions to another service and to the web center ----------------

# ended_sessions KIND PORT MAP WHAT: 300 short sessions of KIND through the
# mapping MAP (to PORT), every one answered and all of them ended; the
# owner's loopback command is still served after them.
ended_sessions() {
    local kind=$1 port=$2 map=$3 what=$4 got code
    got=$(client g "$kind" $DAEMON "$map" 300) || fail "the $what connections through the mapping"
    [ "$got" = 300 ] || fail "only $got of 300 $what connections through the mapping were answered"
    ended() { ! ovly_in d ss -Htn "( dport = :$port or sport = :$map )" | grep -v TIME-WAIT | grep -q .; }
    ovly_wait 60 "the relayed $what sessions to end" ended
    code=$(owner_cmd)
    [ "$code" = 200 ] || fail "after 300 relayed $what sessions the owner's command got $code"
}
ended_sessions telnet $TEL $TEL_MAP telnet
ended_sessions web $WC $WC_MAP web-center
code=$(ovly_in g curl -sS -m 120 -o /dev/null -w '%{http_code}' "http://$DAEMON:$WC_MAP/request.cgi?_do=cmd.show&cmd=show+version")
[ "$code" = 302 ] || fail "the outsider's command through the mapping got $code"

# ---- telnet places ---------------------------------------------------------------

TSTOP=$SCRATCH/telnet-stop
coproc THOLD { client g telnet-hold $DAEMON $TEL_MAP "$TSTOP" 8; }
OVLY_PIDS+=($THOLD_PID)
read -r -t 600 line <&"${THOLD[0]}" && [ "$line" = held ] || fail "the outsider could not hold 8 telnet sessions"
got=$(client g prompt $DAEMON $TEL_MAP)
[ "$got" = "closed: Too many telnet sessions from your address." ] || fail "the outsider's 9th telnet session: '$got'"
got=$(client d prompt 127.0.0.1 $TEL)
[ "$got" = prompt ] || fail "with 8 relayed telnet sessions held the owner on loopback got '$got'"
touch "$TSTOP"
wait "$THOLD_PID" || true

# ---- failed logins -------------------------------------------------------------

read -r checked refused < <(client g guess $DAEMON $WC_MAP) || fail "the guesser"
echo "outsider: $checked checked, $refused refused"
[ "$refused" -ge 1 ] && [ "$checked" -le 10 ] || fail "the outsider was not slowed ($checked checked)"
got=$(client d login 127.0.0.1 $WC pw)
[ "$got" = '{"result":"Success"}' ] || fail "the owner on loopback after the outsider's guesses: $got"
got=$(client h login $DAEMON $WC_MAP pw)
[ "$got" = '{"result":"Success"}' ] || fail "a second outsider through the mapping: $got"

# The same through a mapping to the TLS gateway: the outsider there counts
# under its own address, not loopback's.
read -r checked refused < <(client k guess $DAEMON $WCS_MAP tls) || fail "the guesser over TLS"
echo "outsider over TLS: $checked checked, $refused refused"
[ "$refused" -ge 1 ] && [ "$checked" -le 10 ] || fail "the outsider over TLS was not slowed ($checked checked)"
got=$(client d login 127.0.0.1 $WC pw)
[ "$got" = '{"result":"Success"}' ] || fail "the owner on plain loopback after the outsider's guesses over TLS: $got"
got=$(client d login 127.0.0.1 $WCS pw tls)
[ "$got" = '{"result":"Success"}' ] || fail "the owner on loopback over TLS after the outsider's guesses over TLS: $got"
got=$(client h login $DAEMON $WCS_MAP pw tls)
[ "$got" = '{"result":"Success"}' ] || fail "a second outsider through the TLS mapping: $got"

# ---- connection places -----------------------------------------------------------

STOP=$SCRATCH/stop
coproc HOLD { client g hold $DAEMON $WC_MAP "$STOP" 64; }
OVLY_PIDS+=($HOLD_PID)
read -r -t 600 line <&"${HOLD[0]}" && [ "$line" = held ] || fail "the holder did not open its connections"
held() { [ "$(ovly_in d ss -Htn state established "( sport = :$WC )" | wc -l)" -ge 64 ]; }
ovly_wait 60 "64 relayed connections at the web center" held
code=$(ovly_in d curl -sS -m 120 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$WC/index.htm" 2>&1)
[ "$code" = 200 ] || fail "with 64 relayed connections held the owner got '$code'"
touch "$STOP"
read -r -t 600 line <&"${HOLD[0]}"
[ "$line" = "extra: closed" ] || fail "the outsider's 65th connection was served: '$line'"

ovly_cleanup
ovly_host_check
exit 0
