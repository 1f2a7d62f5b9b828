# A served file changed in ways no file watch reports is answered as it now
# is once a second has turned, however often it is asked for meanwhile: a
# file bound over it, a tmpfs mounted over the document root, both taken
# away again, and a write through a shared mapping, after which a request
# with the old date in If-Modified-Since gets the new bytes and the new
# Last-Modified instead of 304. Mounts are made in a private mount
# namespace, requests in a network namespace of the test's own.
source "$(dirname "$0")/common.bash"

in_own_mountns
in_own_netns python3 mount

PORT=47181
WEB=$SCRATCH/bin/web
mkdir -p "$WEB" "$SCRATCH/bin/conf_dft/save/ws" "$SCRATCH/over"
printf 'config-view\r\n    ws-view\r\n        gateway files\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service files\r\n            bind gateway files\r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$PORT" >"$SCRATCH/bin/conf_dft/save/ws/config.cfg"
printf 'the old page' >"$WEB/index.htm"
printf 'the new page' >"$SCRATCH/over/new.htm"
start_daemon
wait_listen "$PORT"

python3 - "$WEB" "$SCRATCH/over" "$PORT" <<'PY' || fail "an answer was stale (above)"
import http.client, mmap, os, subprocess, sys, time
from email.utils import formatdate

web, over, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
page = web + "/index.htm"
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
mounted = []

def get(fields={}):
    conn.request("GET", "/index.htm", headers=fields)
    r = conn.getresponse()
    return r.status, r.getheader("Last-Modified"), r.read().decode()

def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)
    mounted.append(args[-1])

def umount(path):
    # Detached at once: the daemon may hold the file open.
    subprocess.run(["umount", "-l", path], check=True)
    mounted.remove(path)

def asked_across_a_second(want, fields={}):
    """Asks while the clock turns past the next whole second and once more
    after: what that last request gets. A change that lands between two of
    the daemon's looks may be missed until the second is over, never
    longer; no earlier answer may be newer than a later one."""
    start = int(time.time())
    answers = []
    while int(time.time()) < start + 2:
        answers.append(get(fields))
    last = get(fields)
    seen = [a[2] for a in answers]
    if want in seen and any(s != want for s in seen[seen.index(want):]):
        sys.exit("answers went back and forth: %r" % seen)
    return last

def expect(what, got, want):
    if got != want:
        sys.exit("%s: got %r, want %r" % (what, got, want))

def checks():
    # Served once, so it is kept open and watched.
    expect("before any change", get()[2], "the old page")
    mount("--bind", over + "/new.htm", page)
    expect("a file bound over it", asked_across_a_second("the new page")[2], "the new page")
    umount(page)
    expect("the bound file taken away", asked_across_a_second("the old page")[2], "the old page")
    mount("-t", "tmpfs", "-o", "size=64k", "webover", web)
    with open(page, "w") as f:
        f.write("the tmpfs page")
    expect("a tmpfs over the root", asked_across_a_second("the tmpfs page")[2], "the tmpfs page")
    umount(web)
    expect("the tmpfs taken away", asked_across_a_second("the old page")[2], "the old page")

    # A date long past, so that the write's own shows in Last-Modified.
    os.utime(page, (1000000000, 1000000000))
    old = formatdate(1000000000, usegmt=True)
    expect("the dated file", get()[:2], (200, old))
    since = {"If-Modified-Since": old}
    expect("unchanged since", get(since)[0], 304)
    with open(page, "r+b") as f:
        # The mapping stays open until the checks are done: its end would be
        # reported as the end of a write.
        m = mmap.mmap(f.fileno(), 0)
        m[4:7] = b"NEW"
        m.flush()
        status, modified, body = asked_across_a_second("the NEW page", since)
        with open(page) as g:
            now = g.read()
        expect("after a write through a mapping", (status, modified, body),
               (200, formatdate(os.stat(page).st_mtime, usegmt=True), now))
        expect("the mapped bytes", now, "the NEW page")
        m.close()

try:
    checks()
finally:
    # The scratch directory under them is removed at the end.
    for m in reversed(mounted):
        subprocess.run(["umount", "-l", m])
print("every answer as the file was once a second had turned")
PY
kill -0 "$CHILD" 2>/dev/null || fail "the daemon ended: $(tail -5 "$SCRATCH/daemon.out")"
exit 0
