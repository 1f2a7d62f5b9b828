# Typos in config.ini are named once at start-up, by file and line: a
# section header without "]", a section and a key no module reads, a key
# before any section, a line without "=", and a key of the wrong form. Known
# sections and keys pass without a word. A note after a value, which the
# reader keeps as part of the value, is named too.
source "$(dirname "$0")/common.bash"

printf '# settings\n[ovlyc\nregserver_host=reg.example.test\n[ovlyc]\nfreeserver_hots=free.example.test\nregserver_host=reg.example.test\n[secrets]\npasswd_key=12\nscramble_key=a0a1a2a3a4a5a6a7a8a9aaabac\njunk\n[colour]\nred=1\n[ovlyc]\nhosts_path=hosts      # where names go\nfreeserver_host=free#1.example.test\n' >"$LAUNCH/config.ini"
console "quit force\n"
INI=$LAUNCH/config.ini
# Its output is a file, not a terminal: no colour codes.
W='Warnning:'
E=': \r\n'
expect_has "${W}$INI(2)${E}malformed section header [ovlyc \r\n${W}$INI(5)${E}unknown key freeserver_hots in [ovlyc] \r\n${W}$INI(8)${E}not 64 hexadecimal digits: passwd_key in [secrets] \r\n${W}$INI(10)${E}malformed line (no '='): junk \r\n${W}$INI(11)${E}unknown section [colour] \r\n${W}$INI(14)${E}a '#' after blanks is part of the value of hosts_path in [ovlyc] \r\n"
grep -a -c "Warnning:$INI" "$SCRATCH/out" | grep -qx 6 || fail "not once each: $(cat "$SCRATCH/out")"
exit 0
