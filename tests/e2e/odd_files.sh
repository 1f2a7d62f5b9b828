# Odd things where the program expects its files: a FIFO or a device as a
# settings or saved file is skipped with a warning instead of hanging the
# start-up (even -h), -h writes nothing, a closed standard input is the
# end of the console's input, and stale temporaries of killed writes are
# removed at start-up while a live writer's is kept.
source "$(dirname "$0")/common.bash"

# -h: the usage and nothing written.
(cd "$LAUNCH" && timeout 20 "$BIN" -h >"$SCRATCH/out" 2>&1) || fail "-h: status $?"
expect_in "Usage: "
[ -z "$(ls -A "$LAUNCH")" ] || { ls -A "$LAUNCH" >&2; fail "-h wrote into the launch directory"; }

# FIFOs as config.ini (launch directory) and as the saved files.
mkdir -p "$SCRATCH/bin/conf_dft/save/sys"
mkfifo "$LAUNCH/config.ini" "$SCRATCH/bin/config.cfg" "$SCRATCH/bin/conf_dft/save/sys/config.cfg"
(cd "$LAUNCH" && timeout 20 "$BIN" -h >"$SCRATCH/out" 2>&1) || fail "-h with a FIFO config.ini: status $?"
console "show version\n"
[ "$RC" = 0 ] || fail "FIFO files: status $RC"
expect_in "config.ini is not a regular file, skipped"
expect_in "config.cfg is not a regular file, skipped"
expect_in "conf_dft/save/sys/config.cfg is not a regular file, skipped"
rm -f "$LAUNCH/config.ini" "$SCRATCH/bin/config.cfg" "$SCRATCH/bin/conf_dft/save/sys/config.cfg"

# A link to an endless device.
ln -s /dev/zero "$LAUNCH/config.ini"
ln -s /dev/zero "$SCRATCH/bin/conf_dft/save/sys/config.cfg"
console ""
[ "$RC" = 0 ] || fail "/dev/zero files: status $RC"
expect_in "config.ini is not a regular file, skipped"
expect_in "conf_dft/save/sys/config.cfg is not a regular file, skipped"
rm -f "$LAUNCH/config.ini" "$SCRATCH/bin/conf_dft/save/sys/config.cfg"

# Standard input closed: the console sees its end, not its own pipe.
RC=0
(cd "$LAUNCH" && timeout 20 "$BIN" -c <&- >"$SCRATCH/out" 2>"$SCRATCH/err") || RC=$?
[ "$RC" = 0 ] || fail "closed standard input: status $RC"
expect_out "user-view>"

# Temporaries: a killed writer's old one goes; a fresh one, one a live
# writer holds and a file of another shape stay.
SYS=$SCRATCH/bin/conf_dft/save/sys
printf 'half' >"$SYS/.config.cfg.Ab12Cd"
printf 'fresh' >"$SYS/.config.cfg.Fr35h0"
printf 'held' >"$SYS/.config.cfg.He1d00"
printf 'mine' >"$SYS/.my.notes"
touch -d '-2 hours' "$SYS/.config.cfg.Ab12Cd" "$SYS/.config.cfg.He1d00" "$SYS/.my.notes"
exec 5<"$SYS/.config.cfg.He1d00"
flock -x 5 || fail "cannot lock"
console ""
exec 5<&-
[ "$RC" = 0 ] || fail "status $RC"
[ ! -e "$SYS/.config.cfg.Ab12Cd" ] || fail "stale temporary kept"
for f in .config.cfg.Fr35h0 .config.cfg.He1d00 .my.notes; do
    [ -e "$SYS/$f" ] || fail "$f removed"
done
exit 0
