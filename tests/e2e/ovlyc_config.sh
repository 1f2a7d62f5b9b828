# The overlay client's view: a fresh status, every core setting saved and
# replayed byte for byte, the password shown only as "*" on the terminal,
# route errors, and the host identity in its state file across restarts.
# Nothing here starts the client (that is ovlyc_udp.sh, in a namespace).
source "$(dirname "$0")/common.bash"

# The server names below are looked up; in a network namespace of the
# test's own the lookup fails at once and asks no resolver of this machine.
in_own_netns

# The server's name is looked up off the console's thread, and a failed
# lookup prints its line when it ends, which may fall between any two
# replies: the replies are compared without it.
replies() {
    console "$@"
    perl -0pi -e 's/Can\x27t resolve server ip[^\r]*\r\n//g' "$SCRATCH/out"
}

CFG=$SCRATCH/bin/conf_dft/save/ovlyc/config.cfg
INFO=$SCRATCH/bin/conf_dft/save/ovlyc/ovlyc.info
STORE=$SCRATCH/bin/conf_dft/secrets.ini

# hid=/phy= of the state file.
info_key() { sed -n "s/^$1=\([0-9]*\)\r*$/\1/p" "$INFO"; }

# A fresh start: the view opens without a warning and shows its defaults.
replies "config-view\novlyc-view\nshow status\n"
[ "$RC" = 0 ] || fail "status $RC"
sed -i 's/hostname: rand[0-9]\{1,10\} /hostname: randN /' "$SCRATCH/out"
expect_out "user-view>config-view>ovlyc-view> china-mainland: 0\r\n vid: 0 \r\n login_err_code: -2 \r\n login_err_info: Stop \r\n ovly-ip: 0.0.0.0 \r\n registered-user: false\r\n feature: 0 \r\n user: user \r\n hostname: randN \r\n blacklist: disabled \r\n whitelist: disabled \r\n acl: disabled \r\n started: false \r\n version: 1.1.5\r\n last-version: \r\n notice: \r\n decrypt-failed: 0 \r\n replayed: 0 \r\n spoofed-source: 0 \r\n vht-refused: 0 \r\n vht-evicted: 0 \r\novlyc-view>"
[ -s "$SCRATCH/err" ] && fail "stderr: $(cat "$SCRATCH/err")"
[ "$(stat -c %a "$INFO")" = 600 ] || fail "ovlyc.info not 0600"
[ "$(stat -c %a "$(dirname "$INFO")")" = 700 ] || fail "its directory not 0700"
grep -q '^scramble_key=[0-9a-f]\{26\}' "$STORE" || fail "no generated scramble_key in secrets.ini"
[ "$(stat -c %a "$STORE")" = 600 ] || fail "secrets.ini not 0600"
KEY=$(grep '^scramble_key=' "$STORE")

# Every core setting; the server defaults come from config.ini and are
# saved only where they differ.
printf '[ovlyc]\nregserver_host=reg.example.test\nfreeserver_host=free.example.test\n' >"$LAUNCH/config.ini"
replies "config-view\novlyc-view\nregserver address 198.51.100.1\nfreeserver address free.example.test\nserver port 17000\nip static 203.0.113.5\nlocal port 16001\nlocal vport 16002\nvid 42\nregistered-user\nuser alice\npassword simple secret\nhostname box1\nforward enable\npn auth token tok\nshow this\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_has "ovlyc-view>regserver address 198.51.100.1\r\nserver port 17000\r\nip static 203.0.113.5 24\r\nlocal port 16001\r\nlocal vport 16002\r\nvid 42\r\nregistered-user\r\nuser alice\r\npassword *\r\nhostname box1\r\nforward enable\r\npn auth token tok\r\novlyc-view>"
grep -q 'password hcipher [0-9a-f]\{32\}' "$CFG" || fail "no cipher in the file"
cp "$CFG" "$SCRATCH/first.cfg"
HID=$(info_key hid)
PHY=$(info_key phy)
[ -n "$HID" ] && [ -n "$PHY" ] || fail "no identity"

# Replayed and saved again: the same bytes, the same identity and key.
console "save\n"
[ "$RC" = 0 ] || fail "status $RC"
cmp -s "$SCRATCH/first.cfg" "$CFG" || { diff "$SCRATCH/first.cfg" "$CFG" >&2; fail "save after restart differs"; }
[ "$(info_key hid)" = "$HID" ] || fail "hid changed across a restart"
[ "$(grep '^scramble_key=' "$STORE")" = "$KEY" ] || fail "scramble_key changed across a restart"
replies "config-view\novlyc-view\nshow status\nshow password\nshow pn auth token\n"
expect_has " vid-config: 42 \r\n vid: 0 \r\n login_err_code: -2 \r\n login_err_info: Stop \r\n static-ip: 203.0.113.5 \r\n ovly-ip: 203.0.113.5 \r\n registered-user: true\r\n feature: 0 \r\n user: alice \r\n hostname: box1 \r\n"
expect_has "ovlyc-view> password cipher $(sed -n 's/.*password hcipher \([0-9a-f]*\).*/\1/p' "$CFG") \r\novlyc-view> auth_token: tok \r\n"

# The "no" forms; an empty password stays empty across a restart.
replies "config-view\novlyc-view\nno registered-user\nno vid\nno user\nno password\nno ip static\nno forward enable\nno pn auth token\nno regserver address\nno server port\nlocal port 0\nlocal vport 0\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_file "$CFG" "config-view\r\n    ovlyc-view\r\n        user user\r\n        no password\r\n        hostname box1\r\n        quit\r\n    quit\r\n"

# Bad input: a next hop that is not an address never becomes a route.
replies "config-view\novlyc-view\nroute 203.0.113.0/24 gw\nroute 203.0.113.0/24 203.0.113..1\nhostname a-b\nip static 203.0.113.7 31\nshow this\n"
expect_has "ovlyc-view> Value gw is not an IPv4 address such as 10.1.2.3.\r\n"
expect_has "Warnning:ovlyc_cmd.c("
expect_has "nexthop error. \r\n"
expect_has "ovlyc-view> A host name must not contain '-'.\r\n"
expect_has "ovlyc-view> Value 31 is out of range 8-30.\r\novlyc-view>user user\r\nno password\r\nhostname box1\r\n"

# The identity: a lost "hid" key is made again from "phy"; a state file
# copied together with "mirvak" (same time stamp) gets a new identity.
sed -i '/^hid=/d' "$INFO"
console "quit\n"
[ "$(info_key hid)" = "$HID" ] || fail "hid not remade from phy"
touch -r "$INFO" "$SCRATCH/bin/mirvak"
console "quit\n"
[ -n "$(info_key phy)" ] && [ "$(info_key phy)" != "$PHY" ] || fail "copied state file kept its phy"
[ "$(stat -c %a "$INFO")" = 600 ] || fail "ovlyc.info not 0600 after emptying"

# A module step that fails (the state file cannot be opened) still lets the
# others run, and the program ends with the combined negative result.
rm -f "$INFO"
mkdir "$INFO"
console "quit\n"
[ "$RC" = 255 ] || fail "status $RC with an unopenable state file"
rmdir "$INFO"

# A malformed scramble_key is refused by the loader and "start" refuses too.
printf '[secrets]\nscramble_key=a0a1\n' >"$LAUNCH/config.ini"
replies "config-view\novlyc-view\nstart\nshow status\n"
expect_has "malformed scramble_key in config.ini"
expect_has " No link scramble key: correct scramble_key in section [secrets] of config.ini.\r\n"
expect_has " started: false \r\n"
exit 0
