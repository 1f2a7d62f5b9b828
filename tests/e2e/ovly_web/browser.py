"""Loads the overlay's page in headless Chromium and dumps its DOM.

Usage: browser.py URL USER_DATA_DIR NAME... Prints the DOM of the device
table and exits non-zero unless every NAME is listed there as text.
"""
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import headless_chromium  # noqa: E402


def main():
    url, data_dir, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    driver = headless_chromium.start(data_dir)
    try:
        driver.get(url)
        WebDriverWait(driver, headless_chromium.WAIT).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#devices tr")) >= len(names))
        table = driver.find_element(By.ID, "devices")
        print("device table:", table.get_attribute("outerHTML"))
        cells = [td.text for td in table.find_elements(By.CSS_SELECTOR, "td:first-child")]
        for name in names:
            if name not in cells:
                sys.exit("FAIL: %r is not listed (%r)" % (name, cells))
        if driver.find_elements(By.CSS_SELECTOR, "#devices script, #bookmarks script, #bookmarks b"):
            sys.exit("FAIL: a name became markup")
        marks = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#bookmarks td")]
        print("bookmarks:", marks)
        if "</script><b>x</b>" not in marks:
            sys.exit("FAIL: the bookmark is not shown as its text")
    finally:
        driver.quit()
    print("ok")


if __name__ == "__main__":
    main()
