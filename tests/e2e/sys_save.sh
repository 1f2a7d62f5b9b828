# The system module's settings: saved byte for byte by "save", replayed at
# the next start, saved again at once while autosave is on; a failing view
# line in a replayed file skips the lines indented under it.
source "$(dirname "$0")/common.bash"

CFG=$SCRATCH/bin/conf_dft/save/sys/config.cfg

# Typed while running, autosave is on at once, with or without
# conf_dft/plug_config.ini: the next change is written without a save.
console "config-view\nsys-view\nulimit file 4096\nautosave\nshow status\nservice demo.svc\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_out "user-view>config-view>sys-view>sys-view>sys-view> hide: false \r\n autostart: false \r\n autosave: true \r\nsys-view>sys-view>"
expect_file "$CFG" "config-view\r\n    sys-view\r\n        ulimit file 4096\r\n        service demo.svc\r\n        autosave\r\n        quit\r\n    quit\r\n"
[ "$(stat -c %a "$CFG")" = 600 ] || fail "config.cfg not 0600"

# After a restart autosave is on, and a change is written at once.
console "config-view\nsys-view\nshow status\nulimit file 2048\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_in "sys-view> hide: false \r\n autostart: false \r\n autosave: true \r\nsys-view>"
expect_file "$CFG" "config-view\r\n    sys-view\r\n        ulimit file 2048\r\n        service demo.svc\r\n        autosave\r\n        quit\r\n    quit\r\n"

# A view line that fails skips what is indented under it: "hide", which
# config-view would also take, must not run; the next view line runs again.
printf 'config-view\r\n    nosuch-view\r\n        hide\r\n    sys-view\r\n        service kept.svc\r\n        quit\r\n    quit\r\n' >"$CFG"
console "config-view\nsys-view\nshow status\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_in " hide: false \r\n autostart: false \r\n autosave: false \r\n"
expect_file "$CFG" "config-view\r\n    sys-view\r\n        service kept.svc\r\n        quit\r\n    quit\r\n"
exit 0
