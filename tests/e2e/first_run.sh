# The first run in command mode: the prompt and nothing else, no warning,
# the base poller on its own thread and no thread before it is needed,
# files where they belong.
source "$(dirname "$0")/common.bash"

console ""
[ "$RC" = 0 ] || fail "status $RC"
expect_out "user-view>"
[ ! -s "$SCRATCH/err" ] || { cat "$SCRATCH/err" >&2; fail "standard error not empty"; }

# "process.index" in the launch directory, the work directory next to the
# executable, holding the installation's generated keys (0600).
[ -f "$LAUNCH/process.index" ] || fail "no process.index in the launch directory"
[ ! -e "$SCRATCH/bin/process.index" ] || fail "process.index next to the executable"
[ -d "$SCRATCH/bin/conf_dft" ] || fail "no conf_dft next to the executable"
[ ! -e "$LAUNCH/conf_dft" ] || fail "conf_dft in the launch directory"
[ "$(stat -c %a "$SCRATCH/bin/conf_dft/secrets.ini")" = 600 ] || fail "secrets.ini not 0600"

console "show thread\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_in " ThreadID   ThreadName\r\n"
grep -qE '^ [0-9]+ +pollerbs +'$'\r''$' "$SCRATCH/out" || { cat "$SCRATCH/out" >&2; fail "no pollerbs thread"; }
# Threads that wait for their first use: the password check for a login,
# port mapping for an enabled rule, the web server's master and worker for
# a gateway's listener, the timer services for a timer, the warning about
# initial passwords for an account that can log in.
for t in WsBcrypt port_mapping WsMaster WsWorker MTimer VTimer Timer LocalUserCheck; do
    ! grep -qE "^ [0-9]+ +$t " "$SCRATCH/out" || { cat "$SCRATCH/out" >&2; fail "thread $t runs before it is needed"; }
done

console "show sysinfo\n"
expect_in "Init Work Directory: $LAUNCH \r\n"
expect_in "Work Directory: $SCRATCH/bin \r\n"
expect_in "Exe Directory: $SCRATCH/bin \r\n"
expect_in "Conf Directory: conf_dft \r\n"
expect_in "Self Name: ovlyc \r\n"
# The program carries the identity object made for it at build time.
grep -qE '^Compile Date: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} '$'\r''$' "$SCRATCH/out" ||
    { cat "$SCRATCH/out" >&2; fail "no build date"; }

console "show splx\n"
expect_out "user-view> Owner file=NULL(0)\r\nuser-view>"
exit 0
