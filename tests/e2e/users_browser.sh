# The validation picture in a real browser: headless Chromium opens a page
# from the users plug's web directory that shows <img
# src="/webapi.cgi?do=vldimg">, and the picture decodes at 128 x 32 with its
# cookie set. Skipped where Chromium, its driver or python3-selenium (the
# test package list of scripts/deps.sh) is missing.
source "$(dirname "$0")/common.bash"

need_browser
in_own_netns

WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
USERS_CFG=$SCRATCH/bin/conf_dft/save/users/config.cfg
PAGES=$SCRATCH/bin/conf_dft/plug/users/web
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$USERS_CFG")" "$PAGES"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18091\r\n            service enable\r\n            quit\r\n        service users\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' >"$WS_CFG"
printf 'config-view\r\n    users-view\r\n        webapi bind ws-service users\r\n        quit\r\n    quit\r\n' >"$USERS_CFG"
printf '<!DOCTYPE html><html><body><img id="vld" src="/webapi.cgi?do=vldimg"></body></html>\n' >"$PAGES/index.htm"

start_daemon
wait_listen 18091

# Another python3 on PATH may not see the Debian selenium package.
HOME=$SCRATCH timeout 600 /usr/bin/python3 - "$SCRATCH/chrome" "$(dirname "$0")" >"$SCRATCH/browser.out" 2>&1 <<'PY' || { cat "$SCRATCH/browser.out" >&2; fail "browser check"; }
import sys
sys.path.insert(0, sys.argv[2])
import headless_chromium
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.support.ui import WebDriverWait

driver = headless_chromium.start(sys.argv[1])
try:
    driver.get("http://127.0.0.1:18091/index.htm")
    try:
        size = WebDriverWait(driver, headless_chromium.WAIT).until(lambda d: d.execute_script(
            "var i = document.getElementById('vld');"
            "return i && i.complete ? [i.naturalWidth, i.naturalHeight] : null;"))
    except TimeoutException:
        size = None
    if size != [128, 32]:
        sys.exit("picture size %r" % (size,))
    names = [c["name"] for c in driver.get_cookies()]
    if "user_vldid" not in names:
        sys.exit("no user_vldid cookie: %r" % (names,))
    print("ok")
finally:
    driver.quit()
PY
grep -qx ok "$SCRATCH/browser.out" || { cat "$SCRATCH/browser.out" >&2; fail "browser said no ok"; }
exit 0
