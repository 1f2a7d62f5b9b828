# Web users on a full disk: every users-view command that changes an account
# says "Can not write." when the store file cannot be written, and the
# account stays as the file has it, in memory and after a restart (a
# revoked group must not come back, nor a level or attribute be lost).
# Runs in a private mount namespace with a small tmpfs under the store.
source "$(dirname "$0")/common.bash"
in_own_mountns

DIR=$SCRATCH/bin/dc/xml
STORE=$DIR/users_dc.xml
small_tmpfs "$DIR" ovly_users

console "config-view\nusers-view\nuser alice password first-pw\nuser alice group ops,adm\nuser alice level 3\nuser alice attr quota U32 7\nuser alice attr note STRING kept\n"
[ "$RC" = 0 ] || fail "status $RC"
OLD=$(cat "$STORE") || fail "no store file"
BEFORE="Name:alice;Group:ops,adm;Level:3\r\n"

fill() { dd if=/dev/zero of="$DIR/filler" bs=4k count=64 2>/dev/null; }
fill

# Each change is refused with the reason and leaves memory as it was: "show
# users" after each, in the same run, still lists the old values only.
CMDS=("user alice group none" "no user alice group" "user alice level 9" "user alice attr quota U32 1"
    "user alice attr note STRING changed" "no user alice attr note" "user alice password second-pw"
    "no user alice" "user bob password other-pw")
INPUT="config-view\nusers-view\n"
for cmd in "${CMDS[@]}"; do INPUT+="$cmd\nshow users\n"; done
console "$INPUT"
[ "$RC" = 0 ] || fail "status $RC"
n=${#CMDS[@]}
[ "$(grep -aoF 'users-view>Can not write.' "$SCRATCH/out" | wc -l)" = "$n" ] || { cat "$SCRATCH/out" >&2; fail "not every change was refused"; }
[ "$(grep -aoF 'users-view>Name:alice;Group:ops,adm;Level:3' "$SCRATCH/out" | wc -l)" = "$n" ] || { cat "$SCRATCH/out" >&2; fail "a refused change shows"; }
[ "$(grep -aoF 'Name:' "$SCRATCH/out" | wc -l)" = "$n" ] || { cat "$SCRATCH/out" >&2; fail "other accounts shown"; }
[ "$(cat "$STORE")" = "$OLD" ] || fail "the file changed"

# Nothing of the refused changes survives a restart either, and once there
# is room again the same commands work.
rm -f "$DIR/filler"
console "config-view\nusers-view\nshow users\nno user alice group\nuser alice level 9\nshow users\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_has "users-view>${BEFORE}users-view>"
expect_has "users-view>Name:alice;Group:;Level:9\r\nusers-view>"
grep -q 'quota="7"' "$STORE" || { cat "$STORE" >&2; fail "the attribute was lost"; }
grep -q 'note="kept"' "$STORE" || { cat "$STORE" >&2; fail "the text attribute was lost"; }
grep -q bob "$STORE" && fail "a refused account reached the file"
exit 0
