# A command's warning carries colour codes only where the channel is a
# terminal: a console on a terminal shows it coloured, while a piped console
# and the web center's JSON command interface get it as plain text, with no
# escape character (raw or as JSON's \u001b) that a log, a script or a
# browser would show as garbage.
# In a network namespace of the test's own: a gateway listens.
source "$(dirname "$0")/common.bash"

in_own_netns curl

# A next hop that is no address: the overlay view's warning form.
BAD='route 203.0.113.0/24 203.0.113..1'

# no_escape FILE WHAT: FILE holds the warning and no escape character.
no_escape() {
    grep -q 'Warnning:ovlyc_cmd.c(' "$1" || fail "$2: no warning: $(cat "$1")"
    grep -q 'nexthop error.' "$1" || fail "$2: no message: $(cat "$1")"
    if LC_ALL=C grep -q $'\x1b' "$1" || grep -qi '\\u001b' "$1"; then
        fail "$2: an escape character: $(od -c "$1" | head -n 20)"
    fi
}

console "config-view\novlyc-view\n$BAD\n"
no_escape "$SCRATCH/out" "piped console"

# On a terminal the warning keeps its colour.
(cd "$LAUNCH" && python3 - "$BIN" "$BAD" <<'EOF'
import os, pty, select, signal, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "-c"])
out, want = b"", b"\x1b[93mWarnning:ovlyc_cmd.c("
os.write(fd, ("config-view\r" + "ovlyc-view\r" + sys.argv[2] + "\r").encode())
end = time.monotonic() + 240  # only ends a run that already failed
while want not in out and time.monotonic() < end:
    if select.select([fd], [], [], 1)[0]:
        try:
            out += os.read(fd, 65536)
        except OSError:
            break
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
if want not in out:
    sys.exit("no coloured warning on a terminal: %r" % out[-2000:])
EOF
) || fail "terminal console"

# The web center on loopback, no login asked.
PORT=18097
WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
WC_CFG=$SCRATCH/bin/conf_dft/save/webcenter/config.cfg
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$WC_CFG")"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$WS_CFG"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$WC_CFG"
start_daemon
wait_listen "$PORT"
curl -sS -m 120 -o "$SCRATCH/json" \
    "http://127.0.0.1:$PORT/request.cgi?_do=cmd.run&cmd=config-view%3Bovlyc-view%3Broute+203.0.113.0%2F24+203.0.113..1" ||
    fail "curl"
no_escape "$SCRATCH/json" "JSON command interface"
stop_daemon
exit 0
