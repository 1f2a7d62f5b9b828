# A served file is answered as it is when the request arrives, however
# quickly its change follows the last answer: the daemon keeps the files it
# served open and looks at them again only when a change is reported, so
# every kind of change is made between two requests, many times over, with
# no pause, on one kept-alive connection and on new ones (curl), and every
# answer must be the new content or status. In a network namespace of the
# test's own.
source "$(dirname "$0")/common.bash"

in_own_netns python3 curl

PORT=47180
WEB=$SCRATCH/bin/web
mkdir -p "$WEB/d/e" "$SCRATCH/bin/conf_dft/save/ws"
printf 'config-view\r\n    ws-view\r\n        gateway files\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service files\r\n            bind gateway files\r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$PORT" >"$SCRATCH/bin/conf_dft/save/ws/config.cfg"
printf 'first' >"$WEB/d/e/f.txt"
start_daemon
wait_listen "$PORT"
[ "$(curl -s "http://127.0.0.1:$PORT/d/e/f.txt")" = first ] || fail "the file is not served: $(cat "$SCRATCH/daemon.out")"

python3 - "$WEB" "$PORT" <<'PY' || fail "an answer was stale (above)"
import http.client, os, subprocess, sys

web, port = sys.argv[1], int(sys.argv[2])
d, e, f = web + "/d", web + "/d/e", web + "/d/e/f.txt"
url = "http://127.0.0.1:%d/d/e/f.txt" % port
state = {"now": "first"}
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

def write(path, text):
    with open(path, "w") as out:
        out.write(text)

def readable():
    # Root reads a file whatever its mode; anyone else gets 404.
    return state["now"] if os.access(f, os.R_OK) else 404

def in_place(i):
    state["now"] = "in place %d" % i
    write(f, state["now"])
    return state["now"]

def renamed_over(i):
    state["now"] = "renamed over %d" % i
    write(e + "/new.tmp", state["now"])
    os.rename(e + "/new.tmp", f)
    return state["now"]

def deleted(i):
    os.unlink(f)
    return 404

def made_again(i):
    state["now"] = "made again %d" % i
    write(f, state["now"])
    return state["now"]

def shorter(i):
    state["now"] = state["now"][:3]
    os.truncate(f, 3)
    return state["now"]

def mode_0(i):
    os.chmod(f, 0)
    return readable()

def mode_back(i):
    os.chmod(f, 0o644)
    return state["now"]

def dir_mode_0(i):
    os.chmod(e, 0)
    return readable()

def dir_mode_back(i):
    os.chmod(e, 0o755)
    return state["now"]

def dir_swapped(i):
    os.rename(e, d + "/old")
    os.mkdir(e)
    state["now"] = "new directory %d" % i
    write(f, state["now"])
    os.unlink(d + "/old/f.txt")
    os.rmdir(d + "/old")
    return state["now"]

def through_link(i):
    os.link(f, web + "/other")
    state["now"] = "through another link %d" % i
    write(web + "/other", state["now"])
    os.unlink(web + "/other")
    return state["now"]

def upper_dir_gone(i):
    os.rename(d, web + "/gone")
    return 404

def upper_dir_back(i):
    os.rename(web + "/gone", d)
    return state["now"]

steps = [in_place, renamed_over, deleted, made_again, shorter, mode_0, mode_back, dir_mode_0, dir_mode_back,
         dir_swapped, through_link, upper_dir_gone, upper_dir_back]

reopened = 0
def kept_alive(first=False):
    global reopened
    try:
        conn.request("GET", "/d/e/f.txt")
        r = conn.getresponse()
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
        # The daemon closes a connection idle for its time-out (a round of
        # curl on a busy machine outlasts it): the request before a change
        # may open a new one; the one after must come on the same.
        if not first:
            raise
        conn.close()
        reopened += 1
        conn.request("GET", "/d/e/f.txt")
        r = conn.getresponse()
    body = r.read().decode()
    return body if r.status == 200 else r.status

def new_connection(first=False):
    out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", url], capture_output=True, text=True, check=True)
    body, _, code = out.stdout.rpartition("\n")
    return body if code == "200" else int(code)

requests = 0
for i in range(100):
    for step in steps:
        ask = new_connection if i % 10 == 9 else kept_alive
        before = ask(first=True)  # served once more before the change: the cache holds it
        want = step(i)
        got = ask()
        requests += 2
        if got != want:
            sys.exit("round %d, %s: got %r, want %r (before the change: %r)" % (i, step.__name__, got, want, before))
print("%d requests, %d changes, every answer as the file was (%d kept-alive connections closed idle and reopened)"
      % (requests, 100 * len(steps), reopened))
PY
kill -0 "$CHILD" 2>/dev/null || fail "the daemon ended: $(tail -5 "$SCRATCH/daemon.out")"
exit 0
