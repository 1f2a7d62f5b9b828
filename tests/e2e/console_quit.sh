# The answer to "Quit the app? y/n:" is a whole line, read to its end
# whatever it says: after the console ends, what follows in its input is
# left, whole, for whoever reads that input next (the shell it was started
# from), and "yes" leaves no "es" behind.
source "$(dirname "$0")/common.bash"

# input | what the console leaves unread
CASES=(
    'quit\nyes\necho after\n|echo after\n'
    'quit\ny\nrest\n|rest\n'
    'quit\nY es\nrest\n|rest\n'
    'quit\nnope\nquit force\nrest\n|rest\n'
    'quit\nno\nquit\nyes please\n|'
)
for c in "${CASES[@]}"; do
    printf '%b' "${c%%|*}" >"$SCRATCH/in"
    printf '%b' "${c#*|}" >"$SCRATCH/want"
    # One open input shared by the console and the cat after it, as a
    # shell's terminal is.
    RC=0
    (cd "$LAUNCH" && { timeout 240 "$BIN" -c >"$SCRATCH/out" 2>"$SCRATCH/err"; echo $? >"$SCRATCH/rc"; cat >"$SCRATCH/left"; } <"$SCRATCH/in") || RC=$?
    [ "$(cat "$SCRATCH/rc")" = 0 ] || fail "${c%%|*}: status $(cat "$SCRATCH/rc")"
    cmp -s "$SCRATCH/want" "$SCRATCH/left" || fail "${c%%|*}: left '$(cat "$SCRATCH/left")', want '$(cat "$SCRATCH/want")'"
done
exit 0
