# A restart whose configuration is unchanged leaves every file as it was:
# no file is rewritten or replaced, so nothing is synced to the disk (on a
# router's flash every write costs wear and each sync a pause). Also under
# strace where it is there: not one fsync or fdatasync call.
source "$(dirname "$0")/common.bash"

# snapshot: every file and directory of the configuration and the state,
# with inode, size and modification time; an atomic replace shows as a new
# inode. (The launch directory's process counter counts every start, as it
# is meant to, in place and unsynced.)
snapshot() {
    (cd "$SCRATCH" && find bin/conf_dft -printf '%p %i %s %T@\n' | sort)
}

# A configuration that names the host, as a set-up router's does; the first
# start makes the keys, the identity and the certificate.
console "config-view\novlyc-view\nhostname box1\nquit\nquit\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
[ -s "$SCRATCH/bin/conf_dft/save/ovlyc/config.cfg" ] || fail "no saved configuration"
console "quit\n"
[ "$RC" = 0 ] || fail "status $RC"

# The table: what each restart does before it quits.
while IFS='|' read -r what input; do
    before=$(snapshot)
    console "$input"
    [ "$RC" = 0 ] || fail "$what: status $RC"
    after=$(snapshot)
    [ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") >&2; fail "$what: files changed"; }
done <<'EOF'
a start that only quits|quit\n
a start that shows the overlay status|config-view\novlyc-view\nshow status\n
EOF

if command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null; then
    (cd "$LAUNCH" && printf 'quit\n' |
        ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -e trace=fsync,fdatasync -o "$SCRATCH/trace" "$BIN" -c >/dev/null 2>&1)
    syncs=$(grep -cE '(fsync|fdatasync)\(' "$SCRATCH/trace")
    [ "$syncs" = 0 ] || { cat "$SCRATCH/trace" >&2; fail "$syncs sync calls in an unchanged start"; }
else
    echo "note: strace missing or refused; the sync count is not checked" >&2
fi
exit 0
