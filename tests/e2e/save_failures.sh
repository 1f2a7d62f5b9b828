# A save that cannot be written is a failure the user sees: "save" names the
# module and the reason, the automatic save warns once per file until it
# works again, and the old file is kept. Runs in a private mount namespace
# with a small tmpfs as the save directory.
source "$(dirname "$0")/common.bash"
in_own_mountns

SAVE=$SCRATCH/bin/conf_dft/save
CFG=$SAVE/sys/config.cfg
small_tmpfs "$SAVE" ovly_save

console "config-view\nsys-view\nservice first.svc\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
OLD=$(cat "$CFG") || fail "first save missing"

# A full file system: the old file survives and "save" says why.
dd if=/dev/zero of="$SAVE/filler" bs=4k count=64 2>/dev/null
console "config-view\nsys-view\nservice second.svc\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_in "sys-view> Save of module sys-view failed (-28): "
expect_in "No space left on device\r\nsys-view>"
[ "$(cat "$CFG")" = "$OLD" ] || fail "old file not kept"

# Automatic saving: one warning for the file, not one per command, and
# another only after a save of it has worked again.
rm -f "$SAVE/filler"
console "config-view\nsys-view\nautosave\nsave\n"
dd if=/dev/zero of="$SAVE/filler" bs=4k count=64 2>/dev/null
console "config-view\nsys-view\nservice a.svc\nservice b.svc\nservice c.svc\n"
[ "$RC" = 0 ] || fail "status $RC"
[ "$(grep -c 'Automatic save of module sys-view failed (-28)' "$SCRATCH/out")" = 1 ] \
    || { cat "$SCRATCH/out" >&2; fail "not warned exactly once"; }

# A read-only save directory.
rm -f "$SAVE/filler"
mount -o remount,ro "$SAVE" || fail "cannot remount read-only"
console "config-view\nsys-view\nno autosave\nsave\n"
expect_in " Save of module sys-view failed (-5): "
expect_in "Read-only file system\r\n"
mount -o remount,rw "$SAVE"

# Out of descriptors: the temporary cannot be opened.
console "config-view\nsys-view\nulimit file 4\nsave\n"
expect_in " Save of module sys-view failed (-5): "
expect_in "Too many open files\r\n"
grep -q "ulimit file 4" "$CFG" && fail "a failed save wrote the file"

# A replayed line that fails is warned about with its file and number.
printf 'config-view\r\n    sys-view\r\n        service ok.svc\r\n        nosuch command\r\n        quit\r\n    quit\r\n' >"$CFG"
console "config-view\nsys-view\nshow status\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_in "Line 4 of conf_dft/save/sys/config.cfg failed"
exit 0
