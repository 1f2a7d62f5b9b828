# Headless Chromium logs in to the web center through a fixture page (fetch
# to "/login.cgi", then "/request.cgi") and shows a command's output; the
# session cookie stays out of the page's scripts and is HttpOnly with
# SameSite Strict. Everything runs in a network namespace of the test's own.
source "$(dirname "$0")/common.bash"
HERE=$(cd "$(dirname "$0")" && pwd)

need_browser
in_own_netns

PORT=18095
WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
WC_CFG=$SCRATCH/bin/conf_dft/save/webcenter/config.cfg
LU_CFG=$SCRATCH/bin/conf_dft/save/localuser/config.cfg
WEB=$SCRATCH/bin/conf_dft/plug/webcenter/web
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$WC_CFG")" "$(dirname "$LU_CFG")" "$WEB"
cp "$HERE/webcenter/login.htm" "$WEB/login.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$WS_CFG"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        need login\r\n        quit\r\n    quit\r\n' >"$WC_CFG"
# bcrypt of "pw" at cost 4.
printf 'config-view\r\n    localuser-view\r\n        local-user webop\r\n            password cipher $2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW\r\n            type web  \r\n            quit\r\n        quit\r\n    quit\r\n' >"$LU_CFG"

start_daemon
wait_listen "$PORT"

browser_run 600 "$HERE/webcenter/browser.py" "http://127.0.0.1:$PORT/login.htm"

stop_daemon
exit 0
