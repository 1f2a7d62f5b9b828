# The console in a real terminal, which stays in line mode: a line that
# asks for help with '?' shows the help and is then dropped, so "autostart ?"
# installs nothing and "sys exit ?" does not end the program.
source "$(dirname "$0")/common.bash"

if ! python3 -c 'import pexpect' 2>/dev/null; then
    echo "skipped: python3-pexpect is not installed" >&2
    exit 77
fi
# Should the line run after all, the unit it writes and the systemctl it
# calls must land in the scratch directory, never on this machine: a private
# mount namespace covers the unit directory and PATH finds a stand-in first.
UNITS=/etc/systemd/system
if [ ! -d "$UNITS" ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "skipped: needs a private mount namespace over $UNITS (root)" >&2
    exit 77
fi
mkdir -p "$SCRATCH/fakebin"
printf '#!/bin/sh\necho "$*" >>"%s/systemctl.log"\n' "$SCRATCH" >"$SCRATCH/fakebin/systemctl"
chmod +x "$SCRATCH/fakebin/systemctl"

cat >"$SCRATCH/drive.py" <<'EOF'
import os, sys, pexpect

bin_path, launch, units = sys.argv[1:4]
child = pexpect.spawn(bin_path, ["-c"], cwd=launch, encoding="latin-1", timeout=30)
child.logfile_read = sys.stderr

def prompt(view):
    child.expect_exact(view + ">")

prompt("user-view")
child.sendline("config-view")
prompt("config-view")
child.sendline("sys-view")
prompt("sys-view")

# The help, then a fresh prompt; the line never runs.
child.sendline("autostart ?")
child.expect_exact(" <CR>")
prompt("sys-view")
if os.listdir(units):
    sys.exit("autostart ran: " + " ".join(os.listdir(units)))
child.sendline("show status")
child.expect_exact(" autostart: false ")
prompt("sys-view")

# Help in the middle of a line drops the whole line too.
child.sendline("sys ? exit")
child.expect_exact(" exit")
prompt("sys-view")
child.sendline("sys exit ?")
prompt("sys-view")
child.sendline("show status")
child.expect_exact(" autosave: false ")
prompt("sys-view")

# Lines without '?' still run: leaving the views and the program.
child.sendline("quit")
prompt("config-view")
child.sendline("quit")
prompt("user-view")
child.sendline("quit ?")
prompt("user-view")
child.sendline("quit")
child.expect_exact("Quit the app? y/n:")
child.sendline("y")
child.expect(pexpect.EOF)
child.close()
if child.exitstatus != 0:
    sys.exit("status %s" % child.exitstatus)
EOF

rc=0
unshare -m --propagation private bash -c '
    mount -t tmpfs -o mode=0755 ovly-units "$1" || exit 77
    PATH=$2:$PATH exec python3 "$3" "$4" "$5" "$1"
' _ "$UNITS" "$SCRATCH/fakebin" "$SCRATCH/drive.py" "$BIN" "$LAUNCH" 2>"$SCRATCH/drive.log" || rc=$?
if [ "$rc" = 77 ]; then
    echo "skipped: cannot mount over $UNITS in a private namespace" >&2
    exit 77
fi
if [ "$rc" != 0 ]; then
    cat "$SCRATCH/drive.log" >&2
    fail "the console run failed ($rc)"
fi
[ ! -e "$SCRATCH/systemctl.log" ] || fail "systemctl was called: $(cat "$SCRATCH/systemctl.log")"
exit 0
