# The telnet server in a network namespace of the test's own: a raw socket
# checks the exact bytes (negotiation, prompt, the telnet command filter,
# "quit"), the Debian telnet client in tmux logs in to "config-view" without
# the password echoed, a client that stops reading gets its whole output
# later, no session sees unmasked configuration or "config-view" without a
# login, and the port choices (pid, range) and the saved text.
source "$(dirname "$0")/common.bash"

in_own_netns

TS_CFG=$SCRATCH/bin/conf_dft/save/telnetserver/config.cfg
LU_CFG=$SCRATCH/bin/conf_dft/save/localuser/config.cfg
OV_CFG=$SCRATCH/bin/conf_dft/save/ovlyc/config.cfg
mkdir -p "$(dirname "$TS_CFG")" "$(dirname "$LU_CFG")" "$(dirname "$OV_CFG")"
# A host-forwarding token: a secret no session sees before a login.
printf 'config-view\r\n    ovlyc-view\r\n        public-service hostfwd token hf-secret-73\r\n        quit\r\n    quit\r\n' >"$OV_CFG"
# Service 0 interactive on 2323, service 1 plain on 2324, service 2 on
# 20000 + (pid & 0xFFF).
printf 'config-view\r\n    telnetserver-view\r\n        service 0\r\n            interactive\r\n            port 2323\r\n            server enable\r\n            quit\r\n        service 1\r\n            port 2324\r\n            server enable\r\n            quit\r\n        service 2\r\n            port pid base 20000\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' >"$TS_CFG"
# bcrypt of "pw" at cost 4; "op" may log in by telnet. Many accounts with
# long descriptions make "show user" print far more than socket buffers hold.
PWHASH='$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW'
DESC=$(printf 'd%.0s' $(seq 1 250))
{
    printf 'config-view\r\n    localuser-view\r\n'
    printf '        local-user op\r\n            password cipher %s\r\n            type telnet  \r\n            quit\r\n' "$PWHASH"
    for i in $(seq 1 1500); do
        printf '        local-user u%s\r\n            description %s\r\n            quit\r\n' "$i" "$DESC"
    done
    printf '        quit\r\n    quit\r\n'
} >"$LU_CFG"

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
PIDPORT=$((20000 + (CHILD & 0xFFF)))
for port in 2323 2324 $PIDPORT; do wait_listen "$port"; done

# Raw bytes: each case sends its input and compares what came back, as hex.
python3 - <<'EOF' || fail "raw socket checks"
import socket, sys, time

def session(port, send=b"", until=b"", secs=3.0):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(0.2)
    got, closed = b"", False
    def read(marker):
        nonlocal got, closed
        end = time.time() + secs
        while time.time() < end:
            if marker and got.endswith(marker):
                return
            try:
                d = s.recv(4096)
            except socket.timeout:
                continue
            if not d:
                closed = True
                return
            got += d
    read(b"user-view>" if port == 2323 else b"")
    first, got = got, b""
    if send:
        s.sendall(send)
        read(until)
    s.close()
    return first, got, closed

bad = 0
def check(name, have, want):
    global bad
    if have != want:
        print("FAIL %s: got %r want %r" % (name, have, want), file=sys.stderr)
        bad += 1

first, _, _ = session(2323)
check("negotiation then prompt", first, b"\xff\xfb\x03\xff\xfb\x01user-view>")
first, _, _ = session(2324, secs=0.5)
check("no negotiation without interactive", first, b"")
# The interactive runner echoes what reaches it; the line is then refused.
cases = [
    ("IAC IAC is 255", b"\xff\xff\x61", b"\xffa"),
    ("IAC NOP is dropped", b"\xff\xf1\x61", b"a"),
    ("subnegotiation is dropped", b"\xff\xfa\x18\x01\xff\xf0", b""),
    ("options are dropped", b"\xff\xfd\x01\xff\xfb\x18b", b"b"),
    ("NUL is dropped", b"c\x00d", b"cd"),
]
for name, data, echo in cases:
    _, got, _ = session(2323, data + b"\r", b"user-view>")
    check(name, got, echo + b"\r\n Command not found. \r\nuser-view>" if echo else b"\r\nuser-view>")
_, got, closed = session(2323, b"quit\r", secs=3.0)
check("quit closes", (got, closed), (b"quit\r\n", True))
_, got, closed = session(2324, b"quit\r\n", secs=3.0)
check("quit closes without interactive", closed, True)
sys.exit(1 if bad else 0)
EOF

# A client that stops reading in the middle of a long output gets all of it
# once it reads again.
python3 - <<'EOF' || fail "slow reader"
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", 2324))
s.sendall(b"config-view\r\nop\r\npw\r\nlocaluser-view\r\nshow user\r\nquit\r\nquit\r\nquit\r\n")
time.sleep(2)
s.settimeout(10)
got = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    got += d
lines = [l for l in got.split(b"\r\n") if l.startswith(b"User:u")]
want = [b"User:u%d,Type:,Description:%s" % (i, b"d" * 250) for i in range(1, 1501)]
if sorted(lines) != sorted(want):
    print("FAIL: %d of 1500 lines, %d bytes" % (len(lines), len(got)), file=sys.stderr)
    sys.exit(1)
if len(got) < 300000:
    print("FAIL: output too short to test anything: %d" % len(got), file=sys.stderr)
    sys.exit(1)
EOF

# The Debian telnet client in tmux: the login prompt on entering
# "config-view", the password not echoed.
if command -v telnet >/dev/null && command -v tmux >/dev/null; then
    TMUX_SOCK=$SCRATCH/tmux.sock
    tm() { tmux -S "$TMUX_SOCK" "$@"; }
    trap 'tmux -S "$TMUX_SOCK" kill-server 2>/dev/null; _e2e_cleanup' EXIT
    # wait_pane TEXT: until the pane's last line ends with TEXT.
    wait_pane() {
        local i
        for i in $(seq 1 600); do
            tm capture-pane -p -t t >"$SCRATCH/out"
            [ "$(grep -v '^$' "$SCRATCH/out" | tail -n 1)" = "$1" ] && return 0
            sleep 0.1
        done
        cat "$SCRATCH/out" >&2
        fail "pane does not end with: $1"
    }
    login() {
        tm new-session -d -s t -x 120 -y 30 "telnet 127.0.0.1 2323" || fail "tmux"
        wait_pane "user-view>"
        tm send-keys -t t "config-view" Enter
        wait_pane "User:"
        tm send-keys -t t "op" Enter
        wait_pane "Password:"
        tm send-keys -t t "$1" Enter
    }
    login pw
    wait_pane "config-view>"
    grep -q "pw" "$SCRATCH/out" && fail "the password is echoed"
    tm kill-session -t t
    login wrong
    wait_pane "user-view>"
    grep -q "wrong" "$SCRATCH/out" && fail "the password is echoed"
    tm kill-session -t t
else
    echo "note: telnet or tmux missing (test package list of scripts/deps.sh), client check skipped" >&2
fi

# A wrong password and an unknown user over telnet get the same one line
# before the prompt comes back.
python3 - <<'EOF' || fail "refused logins"
import socket, sys
for user, password in ((b"op", b"wrong"), (b"nobody", b"pw")):
    s = socket.create_connection(("127.0.0.1", 2324))
    s.sendall(b"config-view\r\n" + user + b"\r\n" + password + b"\r\nnosuch\r\n")
    s.settimeout(60)
    got = b""
    while b"Command not found" not in got:
        d = s.recv(4096)
        if not d:
            break
        got += d
    s.close()
    if got != b"User: \r\nPassword: \r\n Auth failed.\r\n Command not found. \r\n":
        sys.exit("%s refused: %r" % (user, got))
EOF

# "no server enable" closes the listener and keeps the session that gave
# it; "server enable" from that session listens again.
python3 - <<'EOF' || fail "stop and start from a session"
import socket, subprocess, sys, time
def listening(port):
    out = subprocess.run(["ss", "-Htln", "sport = :%d" % port], capture_output=True, text=True).stdout
    return out.strip() != ""
def until(cond):
    end = time.time() + 10
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False
s = socket.create_connection(("127.0.0.1", 2324))
s.sendall(b"config-view\r\nop\r\npw\r\ntelnetserver-view\r\nservice 1\r\nno server enable\r\n")
if not until(lambda: not listening(2324)):
    sys.exit("2324 still listens")
s.sendall(b"server enable\r\n")
if not until(lambda: listening(2324)):
    sys.exit("2324 does not listen again")
s.sendall(b"quit\r\nquit\r\nquit\r\nquit\r\n")
s.settimeout(10)
while s.recv(4096):
    pass
EOF

# Before a login a telnet session gets the configuration masked, even with
# "all" (passwords and the host-forwarding token); once no account may log
# in over telnet, "config-view" is refused and the session is told how to
# make one at the console.
python3 - <<'EOF' || fail "telnet without a login"
import socket, sys
def talk(data, misses):
    """Sends data on a new session; what came back once misses lines were
    refused as unknown commands."""
    s = socket.create_connection(("127.0.0.1", 2324))
    s.sendall(data)
    s.settimeout(20)
    got = b""
    while got.count(b"Command not found") < misses:
        d = s.recv(65536)
        if not d:
            break
        got += d
    s.close()
    return got
for line in (b"show this", b"show this all"):
    got = talk(line + b"\r\nnosuch\r\n", 1)
    if b"$2b$" in got or b"password *" not in got:
        sys.exit("%s before a login: %r" % (line, got[:300]))
    if b"hf-secret-73" in got or b"public-service hostfwd token *\r\n" not in got:
        sys.exit("%s before a login shows the host-forwarding token: %r" % (line, got[-600:]))
talk(b"config-view\r\nop\r\npw\r\nlocaluser-view\r\nlocal-user op\r\ntype cmd\r\nquit\r\nquit\r\nquit\r\nnosuch\r\n", 1)
got = talk(b"config-view\r\nlocaluser-view\r\nnosuch\r\n", 2)
told = (b" No local user may log in over telnet. At the console, create one: config-view, localuser-view, "
        b"local-user NAME, password simple PASSWORD, type telnet.\r\n")
if not got.startswith(told) or b"User:" in got:
    sys.exit("config-view without a telnet account: %r" % got[:300])
EOF

kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
[ "$RC" = 0 ] || fail "daemon status $RC"

# The port choices in a console: a range whose two ports are taken, and the
# saved text of every kind of service.
# The holder keeps them until it is killed, or the test is gone.
python3 -c '
import os, socket, time
a = socket.socket(); a.bind(("0.0.0.0", 2300)); a.listen(1)
b = socket.socket(); b.bind(("0.0.0.0", 2301)); b.listen(1)
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.2)' &
HOLDER=$!
wait_listen 2301
rm -f "$TS_CFG" "$LU_CFG"
console 'config-view\ntelnetserver-view\nservice 3\nport range 2300 2302\nserver enable\nquit\nservice 4\ninteractive\nmuc 7\nport process-index base 3000\nip 127.0.0.1\nquit\nservice 5\nport any\nserver enable\nquit\nservice 6\nport pid\nquit\nservice 7\nmuc 9\nquit\nsave\nquit\nquit\nquit\n'
kill "$HOLDER" 2>/dev/null
wait "$HOLDER" 2>/dev/null
expect_in " Can not create server socket.\r"
expect_file "$TS_CFG" 'config-view\r\n    telnetserver-view\r\n        service 3\r\n            port range 2300 2302\r\n            server enable\r\n            quit\r\n        service 4\r\n            interactive\r\n            muc 7\r\n            port process-index base 3000\r\n            ip 127.0.0.1\r\n            quit\r\n        service 5\r\n            port any\r\n            server enable\r\n            quit\r\n        service 6\r\n            port pid\r\n            quit\r\n        quit\r\n    quit\r\n'

# Every kind of port saved above replays without a refusal and saves the same
# text again; a "port pid base 0" line that earlier versions saved still
# loads, and saves as the "port pid" it always meant.
cp "$TS_CFG" "$SCRATCH/saved"
console 'config-view\ntelnetserver-view\nsave\nquit\nquit\nquit\n'
grep -q failed "$SCRATCH/out" && fail "the replay refused a line: $(cat "$SCRATCH/out")"
cmp -s "$SCRATCH/saved" "$TS_CFG" || fail "save after replay differs: $(od -c "$TS_CFG")"
printf 'config-view\r\n    telnetserver-view\r\n        service 6\r\n            port pid base 0\r\n            quit\r\n        quit\r\n    quit\r\n' >"$TS_CFG"
console 'config-view\ntelnetserver-view\nsave\nquit\nquit\nquit\n'
grep -q failed "$SCRATCH/out" && fail "the replay refused the old line: $(cat "$SCRATCH/out")"
expect_file "$TS_CFG" 'config-view\r\n    telnetserver-view\r\n        service 6\r\n            port pid\r\n            quit\r\n        quit\r\n    quit\r\n'

# A service with no port saves no port line, as the replay refuses port 0;
# its saved text replayed and saved again is the same text.
rm -f "$TS_CFG"
console 'config-view\ntelnetserver-view\nservice 8\ninteractive\nquit\nsave\nquit\nquit\nquit\n'
expect_file "$TS_CFG" 'config-view\r\n    telnetserver-view\r\n        service 8\r\n            interactive\r\n            quit\r\n        quit\r\n    quit\r\n'
cp "$TS_CFG" "$SCRATCH/saved"
console 'config-view\ntelnetserver-view\nsave\nquit\nquit\nquit\n'
grep -q failed "$SCRATCH/out" && fail "the replay refused a line: $(cat "$SCRATCH/out")"
cmp -s "$SCRATCH/saved" "$TS_CFG" || fail "save after replay differs: $(od -c "$TS_CFG")"
echo ok
