# Shared by the web gateway flood tests (sourced, not a test itself): the
# daemon in namespace "d" serving the web center on a plain gateway (and on
# a TLS one if asked), a LAN client in "g", and eight outside addresses in
# "f" that run the test's own flood.py; the owner and the LAN client each
# ask for the index page eleven times under a flood.
#
#   source "$(dirname "$0")/ws_flood.bash"
#   ws_flood_up [TLS_PORT]     # WC=18080 plain, WCS=TLS_PORT; listening
#   ws_fetch NS URL            # the status code, 000 when refused
#   ws_flood MODE PORT SCHEME  # $SCRATCH/flood.py MODE under way while both
#                              # clients try; fails unless each is served
#                              # at least 10 of 11 times
source "$(dirname "${BASH_SOURCE[0]}")/ovly_netns.bash"

command -v curl >/dev/null || _ovly_skip "curl missing (test package list of scripts/deps.sh)"

DAEMON=198.51.100.20 LAN=198.51.100.21
FLOOD=(198.51.100.31 198.51.100.32 198.51.100.33 198.51.100.34 198.51.100.35 198.51.100.36 198.51.100.37 198.51.100.38)
WC=18080
ROUNDS=$SCRATCH/rounds

ws_flood_up() {
    local tls=${1:-} gateways binds
    WCS=$tls
    ovly_host_snapshot
    ovly_net_up
    ovly_ns_add d $DAEMON
    ovly_ns_add g $LAN
    ovly_ns_add f "${FLOOD[@]}"
    ovly_client_dir d
    local save=$OVLY_DIR_d/bin/conf_dft/save
    mkdir -p "$save/ws" "$save/webcenter" "$OVLY_DIR_d/bin/conf_dft/plug/webcenter/web"
    printf 'the web center\n' >"$OVLY_DIR_d/bin/conf_dft/plug/webcenter/web/index.htm"
    printf -v gateways '        gateway open\r\n            type tcp\r\n            port %s\r\n            service enable\r\n            quit\r\n' "$WC"
    binds='            bind gateway open\r\n'
    if [ -n "$tls" ]; then
        printf -v gateways '%s        gateway sec\r\n            type ssl\r\n            port %s\r\n            service enable\r\n            quit\r\n' "$gateways" "$tls"
        binds+='            bind gateway sec\r\n'
    fi
    printf "config-view\r\n    ws-view\r\n%s        service wc\r\n$binds            quit\r\n        quit\r\n    quit\r\n" \
        "$gateways" >"$save/ws/config.cfg"
    printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$save/webcenter/config.cfg"
    ovly_console_start d
    ovly_wait 60 "port $WC to listen" _ws_listening $WC
    [ -z "$tls" ] || ovly_wait 60 "port $tls to listen" _ws_listening "$tls"
}

_ws_listening() { ovly_in d ss -Htln "sport = :$1" | grep -q .; }
_ws_passes() { cat "$ROUNDS" 2>/dev/null || echo 0; }
_ws_passed() { [ "$(_ws_passes)" -ge "$1" ]; }
_ws_held() { # PORT COUNT: the daemon holds at least COUNT connections on PORT
    # (a lingering one has sent its end already)
    [ "$(ovly_in d ss -Htn state established state fin-wait-1 state fin-wait-2 "( sport = :$1 )" | wc -l)" -ge "$2" ]
}

ws_fetch() { ovly_in "$1" curl -ksS -m 120 -o /dev/null -w '%{http_code}' "$2" 2>/dev/null; }

# flood.py MODE HOST PORT ROUNDS_FILE ADDRESS... holds its connections for
# ever (killed here) and writes the passes it has made to ROUNDS_FILE.
ws_flood() {
    local mode=$1 port=$2 scheme=$3 pid i owner=0 lan=0 start
    rm -f "$ROUNDS"
    # Every step execs: the pid is the flood's own, for the kill below.
    OVLY_EXEC=exec ovly_in f "$OVLY_PY" "$SCRATCH/flood.py" "$mode" $DAEMON "$port" "$ROUNDS" "${FLOOD[@]}" &
    pid=$!
    OVLY_PIDS+=($pid)
    # The flood holds the places once it has been round twice and the
    # daemon counts nearly all of them (every one but the places kept for
    # loopback).
    ovly_wait 120 "the $mode flood's first passes" _ws_passed 2
    ovly_wait 120 "the $mode flood to hold the places" _ws_held "$port" 448
    for i in $(seq 1 11); do
        # One try of each per pass of the flood.
        start=$(_ws_passes)
        ovly_wait 120 "pass $((start + 1)) of the $mode flood" _ws_passed $((start + 1))
        [ "$(ws_fetch d "$scheme://127.0.0.1:$port/index.htm")" = 200 ] && owner=$((owner + 1))
        [ "$(ws_fetch g "$scheme://$DAEMON:$port/index.htm")" = 200 ] && lan=$((lan + 1))
    done
    kill "$pid"
    wait "$pid" 2>/dev/null
    echo "$mode flood: owner served $owner of 11, LAN client $lan of 11" >&2
    [ "$owner" -ge 10 ] && [ "$lan" -ge 10 ] || fail "under the $mode flood the owner was served $owner of 11 times, a LAN client $lan of 11"
    # The flood's connections end (the daemon sees their resets) before the
    # next one begins.
    ovly_wait 60 "the $mode flood's connections to end" eval "! _ws_held $port 1"
}
