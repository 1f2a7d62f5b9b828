# The process index counts the processes started from one launch directory:
# 0 for the first, 1 for the next; another launch directory starts at 0.
source "$(dirname "$0")/common.bash"

console "show process-key\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_out "user-view> process key: 0\r\n process index: 0\r\nuser-view>"
console "show process-key\n"
expect_out "user-view> process key: 1\r\n process index: 1\r\nuser-view>"
expect_file "$LAUNCH/process.index" "2"

mkdir -p "$SCRATCH/other"
console "show process-key\n" "$SCRATCH/other"
expect_out "user-view> process key: 0\r\n process index: 0\r\nuser-view>"
exit 0
