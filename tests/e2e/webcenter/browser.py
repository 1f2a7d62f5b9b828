"""Drives headless Chromium through the web center's fixture page.

Usage: browser.py URL USER_DATA_DIR. Prints one line per finding and exits
non-zero on the first failure.
"""
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import headless_chromium  # noqa: E402


def main():
    url, data_dir = sys.argv[1], sys.argv[2]
    driver = headless_chromium.start(data_dir)
    try:
        driver.get(url)
        WebDriverWait(driver, headless_chromium.WAIT).until(
            lambda d: d.find_element(By.ID, "cookie").text.startswith("COOKIE:"))
        out = driver.find_element(By.ID, "out").text
        print("page output:", repr(out))
        if not out.startswith("OUTPUT:") or "NeedLogin:true" not in out:
            sys.exit("FAIL: the command output is not on the page")
        seen = driver.execute_script("return document.cookie")
        print("document.cookie:", repr(seen))
        if "userid" in seen:
            sys.exit("FAIL: scripts see the session cookie")
        cookies = {c["name"]: c for c in driver.get_cookies()}
        c = cookies.get("userid")
        print("userid cookie:", {k: v for k, v in (c or {}).items() if k != "value"})
        if not c or not c.get("httpOnly") or c.get("sameSite") != "Strict" or len(c.get("value", "")) != 31:
            sys.exit("FAIL: the session cookie is not HttpOnly with SameSite Strict")
    finally:
        driver.quit()
    print("ok")


if __name__ == "__main__":
    main()
