"""Headless Chromium for the browser tests, started the same way by each:
Debian's chromium and chromedriver, no sandbox (tests run as root), nothing
fetched in the background, and a profile in the test's scratch directory."""
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# The bound of a page load and of each wait on a page. It only ends a run
# that already failed: Chromium and a sanitized daemon on a machine whose
# every core is busy take many times their idle time.
WAIT = 180


def start(data_dir):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-first-run", "--user-data-dir=" + data_dir):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_page_load_timeout(WAIT)
    return driver
