# Started from another directory, the program reads "config.ini" (and
# "process.index") in the directory it was launched from, but replays
# "config.cfg" and keeps "conf_dft" next to the executable.
source "$(dirname "$0")/common.bash"

KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
IV=00112233445566778899aabbccddeeff
SECRETS="[secrets]\r\npasswd_key=$KEY\r\npasswd_iv=$IV\r\np12_password=launch-pw\r\nscramble_key=a0a1a2a3a4a5a6a7a8a9aaabac\r\n"
# "config.cfg" is replayed before the modules start, so it can only hold the
# framework's own commands: loading a plug-in that is not there shows that it
# ran, by the message printed to standard output.
mkdir -p "$SCRATCH/bin/conf_dft"
printf '[ghost]\nload=0\nfile=plug/ghost/none.so\nconf_path=plug/ghost\n' >"$SCRATCH/bin/conf_dft/plug_config.ini"
CFG="config-view\r\n    load plugin ghost\r\n    quit\r\n"
FAILED=" Failed to load $SCRATCH/bin/plug/ghost/none.so"

# "config.cfg" and "config.ini" in the launch directory only: the first is
# not replayed, the second gives every key, so no key store is made.
printf '%b' "$CFG" >"$LAUNCH/config.cfg"
printf '%b' "$SECRETS" >"$LAUNCH/config.ini"
console "show process-key\n"
[ "$RC" = 0 ] || fail "status $RC"
grep -qF "$FAILED" "$SCRATCH/out" && fail "config.cfg of the launch directory replayed"
[ ! -e "$SCRATCH/bin/conf_dft/secrets.ini" ] || fail "keys generated although config.ini gave them"
[ ! -e "$SCRATCH/bin/process.index" ] || fail "process.index next to the executable"
[ -f "$LAUNCH/process.index" ] || fail "no process.index in the launch directory"

# Next to the executable instead: "config.cfg" is replayed, while
# "config.ini" there is not read, so the missing keys are generated into
# the store of the work directory next to the executable.
rm "$LAUNCH/config.cfg" "$LAUNCH/config.ini"
printf '%b' "$CFG" >"$SCRATCH/bin/config.cfg"
printf '%b' "$SECRETS" >"$SCRATCH/bin/config.ini"
console "show process-key\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_in "$FAILED"
[ -f "$SCRATCH/bin/conf_dft/secrets.ini" ] || fail "no key store next to the executable"
grep -q "$KEY" "$SCRATCH/bin/conf_dft/secrets.ini" && fail "config.ini next to the executable was read"
exit 0
