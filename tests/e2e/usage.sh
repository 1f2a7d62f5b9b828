# -h, an unknown option and a lone '-' print the usage text and end with 0
# before any module starts.
source "$(dirname "$0")/common.bash"

usage="Usage: $BIN [options...] \r\n -h             Help\r\n -f             Foreground mode(Default mode)\r\n -d             Daemon mode\r\n -c             Command mode\r\n"
for arg in -h -x - -hc; do
    RC=0
    (cd "$LAUNCH" && timeout 20 "$BIN" "$arg" </dev/null >"$SCRATCH/out") || RC=$?
    [ "$RC" = 0 ] || fail "$arg: status $RC"
    expect_out "$usage"
done
# The start-up never ran: nothing was made next to the executable.
[ ! -e "$SCRATCH/bin/conf_dft" ] || fail "conf_dft made by a usage run"
exit 0
