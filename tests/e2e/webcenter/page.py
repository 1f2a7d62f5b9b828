"""Drives headless Chromium through the web center page that ./run.sh
installs: log in, run a command, see its answer, log out.

Usage: page.py URL USER_DATA_DIR. Prints one line per finding and exits
non-zero on the first failure.
"""
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import headless_chromium  # noqa: E402


def visible(driver, elem_id):
    return "hidden" not in (driver.find_element(By.ID, elem_id).get_attribute("class") or "")


def main():
    url, data_dir = sys.argv[1], sys.argv[2]
    driver = headless_chromium.start(data_dir)
    wait = WebDriverWait(driver, headless_chromium.WAIT)
    try:
        driver.get(url)
        # Not logged in: the login form, not the command form.
        wait.until(lambda d: visible(d, "login-form"))
        if visible(driver, "cmd-form"):
            sys.exit("FAIL: the command form shows before a login")
        print("status before login:", driver.find_element(By.ID, "status").text)

        # A wrong password is refused on the page.
        driver.find_element(By.ID, "user").send_keys("webop")
        driver.find_element(By.ID, "password").send_keys("wrong")
        driver.find_element(By.ID, "login").click()
        wait.until(lambda d: "Login failed" in d.find_element(By.ID, "status").text)
        print("wrong password:", driver.find_element(By.ID, "status").text)

        driver.find_element(By.ID, "user").clear()
        driver.find_element(By.ID, "user").send_keys("webop")
        driver.find_element(By.ID, "password").send_keys("pw")
        driver.find_element(By.ID, "login").click()
        wait.until(lambda d: visible(d, "cmd-form"))
        print("status after login:", driver.find_element(By.ID, "status").text)

        # Commands chained with ';' run from user-view; the answer shows.
        cmd = driver.find_element(By.ID, "cmd")
        cmd.clear()
        cmd.send_keys("config-view;webcenter-view;show status")
        driver.find_element(By.ID, "run").click()
        wait.until(lambda d: "NeedLogin:true" in d.find_element(By.ID, "answer").text)
        print("answer:", repr(driver.find_element(By.ID, "answer").text))

        # The session outlives a reload, and the page never sees its cookie.
        driver.get(url)
        wait.until(lambda d: visible(d, "cmd-form"))
        if "userid" in driver.execute_script("return document.cookie"):
            sys.exit("FAIL: the page's scripts see the session cookie")

        # Logging out brings the login form back.
        driver.find_element(By.ID, "logout").click()
        wait.until(lambda d: visible(d, "login-form"))
        print("status after logout:", driver.find_element(By.ID, "status").text)
    finally:
        driver.quit()
    print("ok")


if __name__ == "__main__":
    main()
