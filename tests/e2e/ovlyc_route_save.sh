# Route and eip lines saved, replayed at the next start and saved again give
# the same bytes. Run in a network namespace of the test's own, since a
# static route also asks the shell for a host route.
source "$(dirname "$0")/common.bash"

in_own_netns

CFG=$SCRATCH/bin/conf_dft/save/ovlyc/config.cfg
printf '[secrets]\nscramble_key=a0a1a2a3a4a5a6a7a8a9aaabac\n' >"$LAUNCH/config.ini"
console "config-view\novlyc-view\nroute 10.8.0.0/16 203.0.113.9\nroute 0.0.0.0/0 203.0.113.1\nno route 10.9.0.0/16\neip network 10.9.0.0/16\neip mapping baseip 192.168.1.0\neip rule 10.9.0.20 192.168.1.99\neip rule 10.9.0.21 192.168.1.98\nno eip rule 192.168.1.98\nsave\n"
for line in "route 10.8.0.0/16 203.0.113.9" "route 0.0.0.0/0 203.0.113.1" "eip network 10.9.0.0/16" \
    "eip mapping baseip 192.168.1.0" "eip rule 10.9.0.20 192.168.1.99"; do
    grep -q "^        $line"$'\r$' "$CFG" || fail "not saved: $line: $(cat "$CFG")"
done
grep -q "10.9.0.21\|192.168.1.98" "$CFG" && fail "a deleted rule was saved"

cp "$CFG" "$SCRATCH/first.cfg"
console "config-view\novlyc-view\nshow route\nshow eip rule\nsave\n"
cmp -s "$SCRATCH/first.cfg" "$CFG" || { diff "$SCRATCH/first.cfg" "$CFG" >&2; fail "save after restart differs"; }
expect_has " 10.8.0.0/16        203.0.113.9     1 \r\n"
expect_has " 10.9.0.20       192.168.1.99    \r\n"
exit 0
