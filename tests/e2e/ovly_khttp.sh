# Web rules reached through the public node's reliable-UDP conversations:
# an outside user's curl connects to the stand-in node's TCP front
# (tests/peer/front_kcp.py), which carries the stream to the client as link
# type 5 towards "khttp" (1) or "kssl" (2). The client picks the rule by
# Host or server name, checks access and connects to the rule's target in
# its own namespace.
source "$(dirname "$0")/ovly_netns.bash"

for _t in curl openssl sha256sum; do
    command -v "$_t" >/dev/null || { echo "skipped: no $_t" >&2; exit 77; }
done
unset _t

PN=pn.ovly.test
ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add user 198.51.100.50
ovly_client_dir c1
# Feature bit 1: rules are keyed by their names rather than random ones.
ovly_peer_start --plugin "$OVLY_PEER_DIR/front_kcp.py" --feature 9 --pn-domain "$PN"

# The targets, on the client's loopback: a plain web server and a TLS one.
WWW=$SCRATCH/www
mkdir -p "$WWW"
head -c 393216 /dev/urandom >"$WWW/blob.bin"
WANT=$(sha256sum <"$WWW/blob.bin")
(cd "$WWW" && OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" -m http.server 8080 --bind 127.0.0.1) \
    >"$OVLY_NET/http.out" 2>&1 &
OVLY_PIDS+=($!)

ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 20 "UpdataPn from the node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"
ovly_wait 10 "the web server" ovly_in c1 curl -sf -o /dev/null http://127.0.0.1:8080/blob.bin

FRONT_HTTP=$OVLY_REG_IP:80
ovly_peer_ctl '{"cmd":"front","listen":"'"$FRONT_HTTP"'","conv":1}' >/dev/null || fail "front on $FRONT_HTTP"

# user_curl HOST PATH [CURL OPTIONS...]: curl from the outside user to the
# front, with HOST resolving to the front.
user_curl() {
    local host=$1 path=$2
    shift 2
    ovly_in user curl -sS --max-time 20 --resolve "$host:80:$OVLY_REG_IP" --resolve "$host:443:$OVLY_REG_IP" \
        "$@" "http://$host$path"
}

# ---- khttp: a rule picked by the second part of the first label ----------

ovly_console c1 "public-service web rule web -p 8080 -H"
ovly_console_wait c1 "show public-service web rule" "Name:web,"
user_curl "abc-web.$PN" /blob.bin -o "$SCRATCH/got.bin" || fail "curl via khttp"
[ "$(sha256sum <"$SCRATCH/got.bin")" = "$WANT" ] || fail "the file came through khttp changed"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
