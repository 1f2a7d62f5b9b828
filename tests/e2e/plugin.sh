# A plug-in that calls the daemon's own functions loads at start-up, its
# command answers through the daemon's output, a second copy loads by
# command, and loading a loaded name again does nothing. A name that loads
# nothing says why. The plug-in library
# comes from the test build (OVLY_HELLO_PLUG).
source "$(dirname "$0")/common.bash"

PLUG=${OVLY_HELLO_PLUG:-}
if [ -z "$PLUG" ] || [ ! -f "$PLUG" ]; then
    echo "skipped: no plug-in library (a build without dynamic loading)" >&2
    exit 77
fi

WORK=$SCRATCH/bin/conf_dft
# install_plug NAME MODE CMDLINE: a copy of the library and its cmd.lst in
# plug/NAME, the section's conf_path.
install_plug() {
    mkdir -p "$SCRATCH/bin/plug/$1"
    cp "$PLUG" "$SCRATCH/bin/plug/$1/hello.so"
    chmod "$2" "$SCRATCH/bin/plug/$1/hello.so"
    printf '# commands of the %s plug-in\r\n%s\r\n' "$1" "$3" >"$SCRATCH/bin/plug/$1/cmd.lst"
}
install_plug hello 0644 "cmd, config-view, hello(Greet someone) %STRING<1-32>(Name), HelloPlug_Hello"
install_plug hello2 0644 "cmd, config-view, hi(Greet someone) %STRING<1-32>(Name), HelloPlug_Hello"
# A library others could have replaced is never opened.
install_plug loose 0664 "cmd, config-view, loose %STRING<1-32>, HelloPlug_Hello"
mkdir -p "$WORK"
for p in hello:1 hello2:0 loose:0; do
    printf '[%s]\nload=%s\nfile=plug/%s/hello.so\nconf_path=plug/%s\n' "${p%:*}" "${p#*:}" "${p%:*}" "${p%:*}"
done >"$WORK/plug_config.ini"

LIB=$SCRATCH/bin/plug
HEAD="plug_name        filename \r\n-------------------------------------------------\r\n"
console "show loaded plugin\nconfig-view\nhello bob\nhello bob\nload plugin hello\nload plugin hello2\nhi ann\nhello ann\nload plugin loose\nshow loaded plugin\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_out " plugin hello ready, load stage 11\r\n\
user-view>${HEAD}hello            $LIB/hello/hello.so \r\n\
user-view>\
config-view> Hello bob, greeting 1 from plugin hello\r\n\
config-view> Hello bob, greeting 2 from plugin hello\r\n\
config-view>\
config-view> plugin hello2 ready, load stage 11\r\n\
config-view> Hello ann, greeting 1 from plugin hello2\r\n\
config-view> Hello ann, greeting 1 from plugin hello\r\n\
config-view> Failed to load $LIB/loose/hello.so, error info: library file is writable by group or others \r\n\
config-view>${HEAD}hello            $LIB/hello/hello.so \r\nhello2           $LIB/hello2/hello.so \r\n\
config-view>"
[ ! -s "$SCRATCH/err" ] || { cat "$SCRATCH/err" >&2; fail "standard error not empty"; }
# The program's static initialisation ran once: one process counted.
expect_file "$LAUNCH/process.index" "1"

# A name the settings do not hold, or a file's path typed for a name, is
# refused with the reason; so is any name while there are no settings.
console "config-view\nload plugin /nonexist.so\nload plugin nosuch\n"
expect_out " plugin hello ready, load stage 11\r\n\
user-view>config-view> No plug-in /nonexist.so in conf_dft/plug_config.ini: load plugin takes the name of a section there that has a file= line.\r\n\
config-view> No plug-in nosuch in conf_dft/plug_config.ini: load plugin takes the name of a section there that has a file= line.\r\n\
config-view>"
rm "$WORK/plug_config.ini"
console "config-view\nload plugin hello\n"
expect_out "user-view>config-view> Can't read conf_dft/plug_config.ini: no plug-in is set up to load.\r\nconfig-view>"
exit 0
