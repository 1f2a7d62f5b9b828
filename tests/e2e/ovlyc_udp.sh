# "start" in a network namespace of the test's own: the UDP socket is bound
# to "local port", a change while started moves it, a taken port prints the
# bind line, and a saved "start" (always the last line) starts the client at
# the next start. The namespace has only its loopback and goes with the test.
source "$(dirname "$0")/common.bash"

in_own_netns

CFG=$SCRATCH/bin/conf_dft/save/ovlyc/config.cfg
printf '[ovlyc]\nfreeserver_host=127.0.0.1\n[secrets]\nscramble_key=a0a1a2a3a4a5a6a7a8a9aaabac\n' >"$LAUNCH/config.ini"

# udp_bound PORT: 0 once something listens on that UDP port. The bounds of
# these waits only end a run that already failed.
udp_bound() {
    local i
    for i in $(seq 1 1200); do
        ss -Hupan "sport = :$1" 2>/dev/null | grep -q ovlyc && return 0
        sleep 0.05
    done
    return 1
}
udp_taken() {
    local i
    for i in $(seq 1 1200); do
        ss -Huan "sport = :$1" 2>/dev/null | grep -q . && return 0
        sleep 0.05
    done
    return 1
}
udp_free() {
    local i
    for i in $(seq 1 1200); do
        ss -Huan "sport = :$1" 2>/dev/null | grep -q . || return 0
        sleep 0.05
    done
    return 1
}

# The console stays open while the test looks at the sockets.
{
    printf 'config-view\novlyc-view\nlocal port 16001\nstart\n'
    udp_bound 16001 && echo bound-16001 >>"$SCRATCH/log"
    printf 'local port 16002\n'
    udp_bound 16002 && udp_free 16001 && echo moved-16002 >>"$SCRATCH/log"
    printf 'show status\nsave\n'
} | (cd "$LAUNCH" && timeout 60 "$BIN" -c >"$SCRATCH/out" 2>"$SCRATCH/err")
grep -q bound-16001 "$SCRATCH/log" 2>/dev/null || fail "start did not bind 16001"
grep -q moved-16002 "$SCRATCH/log" || fail "the port change did not move the socket"
expect_has " started: true \r\n"
grep -q $'^        local port 16002\r$' "$CFG" || fail "local port not saved: $(cat "$CFG")"
tail -n 3 "$CFG" | head -n 1 | grep -q $'^        start\r$' || fail "start is not the last line: $(cat "$CFG")"
# The configured key and server: nothing to warn about.
grep -q "scramble key\|server host\|Warnning" "$SCRATCH/out" && fail "warnings: $(cat "$SCRATCH/out")"

# Replayed with "start" and saved again: the same bytes.
cp "$CFG" "$SCRATCH/first.cfg"
console "save\n"
cmp -s "$SCRATCH/first.cfg" "$CFG" || { diff "$SCRATCH/first.cfg" "$CFG" >&2; fail "save after restart differs"; }

# Replayed "start": started at once, on the saved port.
{
    udp_bound 16002 && echo replayed >>"$SCRATCH/log"
    printf 'config-view\novlyc-view\nno start\nshow status\nsave\n'
} | (cd "$LAUNCH" && timeout 60 "$BIN" -c >"$SCRATCH/out" 2>"$SCRATCH/err")
grep -q replayed "$SCRATCH/log" || fail "a saved start did not start the client"
expect_has " started: false \r\n"
grep -q start "$CFG" && fail "no start was not saved"

# A port another program holds: the bind line, and the client stays stopped.
if command -v python3 >/dev/null; then
    python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 16005)); time.sleep(30)' &
    HOLDER=$!
    udp_taken 16005 || fail "the holder did not bind 16005"
    console "config-view\novlyc-view\nlocal port 16005\nstart\nshow status\n"
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
    expect_has "ovlyc-view> Can't bind Udp port 16005.\r\n"
    expect_has " started: false \r\n"
fi

# Without a server host the start says what is missing; a generated key is
# warned about too.
printf '' >"$LAUNCH/config.ini"
console "config-view\novlyc-view\nlocal port 0\nstart\n"
expect_has " No free server host is set: add freeserver_host to section [ovlyc] of config.ini.\r\n"
expect_has " The link scramble key was generated for this installation"
exit 0
