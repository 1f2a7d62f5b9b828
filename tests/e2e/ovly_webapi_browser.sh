# Headless Chromium loads the overlay's page from a web service that the
# overlay's API is bound to, in a client namespace that the stand-in
# registration server has given neighbours: the dumped DOM lists them, and
# a bookmark holding markup shows as its text.
source "$(dirname "$0")/ovly_netns.bash"
HERE=$(cd "$(dirname "$0")" && pwd)

need_browser
command -v curl >/dev/null || { echo "skipped: curl missing" >&2; exit 77; }

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
PORT=18097
CONF=$SCRATCH/c1/bin/conf_dft
mkdir -p "$CONF/save/ws" "$CONF/save/ovlyc" "$CONF/plug/ovlyc/web"
cp "$HERE/../../ovlyc/web/index.htm" "$CONF/plug/ovlyc/web/index.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service ovl\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$CONF/save/ws/config.cfg"
printf 'config-view\r\n    ovlyc-view\r\n        webapi bind ws-service ovl\r\n        bookmark mark "</script><b>x</b>"\r\n        quit\r\n    quit\r\n' >"$CONF/save/ovlyc/config.cfg"
ovly_peer_start

ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
online() { [ -n "$(ovly_tunnel_of 198.51.100.11)" ]; }
ovly_wait 15 "c1 online" online

LIST='203.0.113.21,laptop,198.51.100.21;203.0.113.22,nas-1,198.51.100.22;203.0.113.23,printer_2,198.51.100.23'
REQ=$("$OVLY_PY" -c 'import json,sys; print(json.dumps({"cmd": "neighbors", "value": sys.argv[1]}))' "$LIST")
ovly_peer_ctl "$REQ" >/dev/null || fail "neighbors control"
listed() { ovly_in c1 curl -sS "http://127.0.0.1:$PORT/api?do=device_list" 2>/dev/null | grep -q printer_2; }
ovly_wait 20 "the neighbours in the API" listed

mkdir -p "$SCRATCH/chromium"
HOME=$SCRATCH ovly_in c1 timeout 600 /usr/bin/python3 "$HERE/ovly_web/browser.py" "http://127.0.0.1:$PORT/" \
    "$SCRATCH/chromium" laptop nas-1 printer_2 >"$SCRATCH/browser.out" 2>&1 ||
    { cat "$SCRATCH/browser.out" >&2; fail "the browser run failed"; }
cat "$SCRATCH/browser.out"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
