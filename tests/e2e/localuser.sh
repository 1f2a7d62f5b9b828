# Local users in the program: accounts made and saved from the console, the
# login asked for on entering config-view once an account has the "cmd"
# type, the saved bcrypt hash replayed unchanged, and the warning about an
# account that still has the initial password.
source "$(dirname "$0")/common.bash"

CFG=$SCRATCH/bin/conf_dft/save/localuser/config.cfg
printf '[localuser]\r\ninitial_password=start-here\r\n' >"$LAUNCH/config.ini"

# A login type for an account without a password is refused: the login it
# brings could never be passed, and "cmd" would shut the console out of
# config-view. With a password first, the same type is taken.
console "config-view\nlocaluser-view\nlocal-user guard\ntype cmd\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_out "user-view>config-view>localuser-view>localuser-templet-guard> guard has no password: give one (password simple) before a login type.\r\nlocaluser-templet-guard>localuser-templet-guard>"
grep -q "type" "$CFG" && fail "a type without a password was kept: $(cat "$CFG")"
rm -f "$CFG"

# No account yet: config-view is entered without a login. An account that
# can log in with the initial password is warned about.
console "config-view\nlocaluser-view\nlocal-user op\npassword simple start-here\ntype web cmd\ndescription \"the operator\"\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_in "still has the initial password"
HASH=$(sed -n 's/^ *password cipher \([^\r]*\)\r$/\1/p' "$CFG")
[[ "$HASH" =~ ^\$2b\$12\$[./A-Za-z0-9]{53}$ ]] || { cat "$CFG" >&2; fail "no bcrypt hash saved"; }
expect_file "$CFG" "config-view\r\n    localuser-view\r\n        local-user op\r\n            password cipher $HASH\r\n            description \"the operator\" \r\n            type cmd web  \r\n            quit\r\n        quit\r\n    quit\r\n"
grep -q 'start-here' "$CFG" && fail "the password is saved in the clear"

# console_late INPUT: as console, with standard input held open until the
# start-up's warning thread has finished (a bcrypt, many seconds on a loaded
# machine), so that its warning is in the output; its lines are then taken
# out of the output ($SCRATCH/warned has them), which the prompts are
# compared with.
console_late() {
    local fifo=$SCRATCH/in fd pid i
    RC=0
    rm -f "$fifo"
    mkfifo "$fifo" || fail "no fifo"
    (cd "$LAUNCH" && exec "$BIN" -c <"$fifo" >"$SCRATCH/raw" 2>"$SCRATCH/err") &
    pid=$!
    CHILD=$pid
    exec {fd}>"$fifo"
    printf '%b' "$1" >&"$fd"
    # The first prompt comes after the start-up, which made the thread.
    for ((i = 0; i < 1200; i++)); do
        [ -s "$SCRATCH/raw" ] && break
        sleep 0.05
    done
    wait_threads_done "$pid" LocalUserCheck 120 || fail "the warning thread is still at work after 120 s"
    exec {fd}>&-
    wait_exit "$pid" 120
    CHILD=
    /usr/bin/python3 - "$SCRATCH/raw" "$SCRATCH/out" "$SCRATCH/warned" <<'PY'
import re, sys
raw = open(sys.argv[1], 'rb').read()
pat = re.compile(rb'Warnning:[^\r]*\r\n[^\r]*\r\n')
open(sys.argv[3], 'wb').write(b''.join(pat.findall(raw)))
open(sys.argv[2], 'wb').write(pat.sub(b'', raw))
PY
}

# After the replay the start-up warns; config-view now asks, and a wrong
# password leaves the console in user-view (one attempt per entering) with
# one line saying so. An unknown user is refused the same way, with the
# same line; an empty name asks again. The right
# one enters; the replayed hash is the saved one, byte for byte.
console_late "config-view\nop\nwrong\nconfig-view\n\nnobody\nstart-here\nconfig-view\nop\nstart-here\nlocaluser-view\nlocal-user op\nshow password\npassword simple 0ther-pw\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
grep -q "op still has the initial password" "$SCRATCH/warned" || fail "no start-up warning: $(cat "$SCRATCH/raw")"
expect_has "user-view>User: \r\nPassword: \r\n Auth failed.\r\nuser-view>User: \r\nUser: \r\nPassword: \r\n Auth failed.\r\nuser-view>User: \r\nPassword: \r\nconfig-view>localuser-view>localuser-templet-op>password cipher $HASH \r\n"

# A new password ends the warning.
console_late "config-view\nop\n0ther-pw\n"
expect_has "Password: \r\nconfig-view>"
grep -q "initial password" "$SCRATCH/raw" && fail "warned after the password changed"
exit 0
