# Web users in the program: accounts made from users-view land in
# dc/xml/users_dc.xml next to the executable (0600, no password in clear),
# "show users" lists them, and a restart reads them back.
source "$(dirname "$0")/common.bash"

STORE=$SCRATCH/bin/dc/xml/users_dc.xml

console "config-view\nusers-view\nuser alice password s3cret-one\nuser alice group \"ops, adm\"\nuser alice level 3\nuser bob password other-pw\nuser 12345 password x\nuser carol attr quota U32 7\nshow users\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_has "users-view>User name error\r\n"
expect_has "users-view>Name:alice;Group:ops,adm;Level:3\r\nName:bob;Group:;Level:0\r\nusers-view>"
[ -f "$STORE" ] || fail "no store file"
[ "$(stat -c %a "$STORE")" = 600 ] || fail "store mode $(stat -c %a "$STORE")"
grep -q 's3cret-one\|other-pw' "$STORE" && fail "a password is stored in the clear"
grep -q '12345\|carol' "$STORE" && fail "a refused account was stored"
grep -q '<li user="alice">' "$STORE" || { cat "$STORE" >&2; fail "alice missing from the file"; }

# Read back at the next start; accounts are not part of the saved
# configuration.
console "config-view\nusers-view\nno user bob\nshow users\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_has "users-view>Name:alice;Group:ops,adm;Level:3\r\nusers-view>"
grep -q bob "$STORE" && fail "bob is still in the file"
CFG=$SCRATCH/bin/conf_dft/save/users/config.cfg
if [ -f "$CFG" ]; then
    [ -s "$CFG" ] && { cat "$CFG" >&2; fail "accounts reached the saved configuration"; }
fi
exit 0
