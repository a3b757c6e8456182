#!/usr/bin/python3
# The web login in a real browser: Debian's chromium, headless, driven by
# Debian's chromedriver (released with that chromium) through Selenium,
# through the login, edit and logout pages served by the lab's Apache.
# Run by the lab test in the client's namespace, with Debian's own Python
# (the one that sees python3-selenium):
#
#   /usr/bin/python3 login.py <login url> <landing url> <artifact dir> <profile dir> <user> <password>
#
# Prints one line per check, "ok <name>" or "fail <name>: <detail>", and
# ends with status 1 when a check failed.  What the daemons saw is checked
# by the lab test afterwards.
import base64
import os
import sys
import traceback
from urllib.parse import quote, urlsplit

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Every wait is bounded: a page, a script, a navigation.
WAIT = 15

# Chromium's background traffic (updates, sync, field trials, QUIC) off:
# the lab has no way out, and the firewall would log each attempt.
CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-proxy-server",
]

failed = False


def check(name, good, detail=""):
    global failed
    print(f"ok {name}" if good else f"fail {name}: {detail}", flush=True)
    if not good:
        failed = True


def cookie(driver, name):
    """The value of a cookie of any site the browser holds, or None."""
    for c in driver.execute_cdp_cmd("Storage.getCookies", {})["cookies"]:
        if c["name"] == name:
            return c["value"]
    return None


def loaded(driver):
    return driver.execute_script("return document.readyState") == "complete"


def submit_and_wait(driver, element, action, until=None):
    """Does the action that submits a form, then waits until the page that
    replaces the current one has loaded (and, with until, until its address
    passes that test)."""
    old = driver.find_element(By.TAG_NAME, "html")
    action(element)
    wait = WebDriverWait(driver, WAIT)
    wait.until(expected_conditions.staleness_of(old))
    if until is not None:
        wait.until(lambda d: until(d.current_url))
    wait.until(loaded)


def login(driver, answers, last=None):
    """Answers the prompts of one login; the last answer's page is the one
    whose address passes the test (by default: any page after it loaded)."""
    for i, answer in enumerate(answers):
        field = driver.find_element(By.ID, "input")
        field.clear()
        field.send_keys(answer)
        submit_and_wait(driver, field, lambda e: e.send_keys(Keys.ENTER), last if i + 1 == len(answers) else None)


def press(driver, label):
    """Presses a form's submit button by its label and waits for the answer."""
    xpath = f"//input[@type='submit' and normalize-space(@value)='{label}']"
    submit_and_wait(driver, driver.find_element(By.XPATH, xpath), lambda e: e.click())


def tick(driver, name):
    box = driver.find_element(By.CSS_SELECTOR, f"input[name={name}]")
    if not box.is_selected():
        box.click()


def ticked(driver, name):
    boxes = driver.find_elements(By.CSS_SELECTOR, f"input[name={name}]")
    return len(boxes) == 1 and boxes[0].is_selected()


def screenshot(driver, path):
    """The whole page, also what lies below the window."""
    size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = driver.execute_cdp_cmd(
        "Page.captureScreenshot",
        {
            "format": "png",
            "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1},
        },
    )
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def run(driver, login_url, landing, artifacts, user, password):
    client = "192.0.2.2"
    fw = urlsplit(login_url).hostname
    login_cookie = f"nuvra-{client}-{fw}"
    http_cookie = f"ticket-{client}-{fw}"

    # Log in: the edit page and the login cookie.
    driver.get(login_url)
    check("login page", "Enter Username:" in driver.find_element(By.TAG_NAME, "label").text)
    screenshot(driver, os.path.join(artifacts, "login.png"))
    login(driver, [user, password])
    check("edit page", len(driver.find_elements(By.CSS_SELECTOR, "input[name=telnet]")) == 1, driver.page_source)
    screenshot(driver, os.path.join(artifacts, "edit.png"))
    check("login cookie", bool(cookie(driver, login_cookie)))

    # Enable telnet; the edit page comes straight back on a new visit.
    tick(driver, "telnet")
    press(driver, "OK")
    check("telnet enabled", ticked(driver, "telnet"))
    driver.get(login_url)
    check("edit page again", ticked(driver, "telnet"), driver.page_source)

    # Enable the web: an http ticket in its cookie.
    tick(driver, "http")
    press(driver, "OK")
    ticket = cookie(driver, http_cookie)
    check("http ticket", bool(ticket))
    print(f"ticket {ticket}", flush=True)

    # Log out: both cookies emptied.
    press(driver, "Logout")
    check("logged out", f"User {user} logged out" in driver.page_source)
    check("cookies emptied", not cookie(driver, login_cookie) and not cookie(driver, http_cookie))

    # A target address: after the login the browser lands there, the ticket
    # in front of the address's own query.
    target = f"{landing}/p?x=1"
    driver.get(f"{login_url}?origurl={quote(target, safe='')}")
    login(driver, [user, password], lambda u: u.startswith(landing))
    sent = cookie(driver, http_cookie)
    check("redirect", driver.current_url == f"{landing}/p?{http_cookie}={sent}&x=1", driver.current_url)

    # A wrong password: the failed page with its row.
    driver.execute_cdp_cmd("Storage.clearCookies", {})
    driver.get(login_url)
    login(driver, [user, f"{password}-wrong"])
    check("failed row", "Login Failed" in driver.page_source)

    # A forged address header from the browser changes nothing.
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"X-Client-Address": "203.0.113.9"}})
    driver.get(login_url)
    srcip = driver.find_element(By.CSS_SELECTOR, "input[name=srcip]").get_attribute("value")
    check("forged address", srcip == client, str(srcip))
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})

    # Pages elsewhere that post hostile fields: no script of theirs runs on
    # the answer, whatever it is.
    for probe in ["history", "fwip", "origurl", "username"]:
        driver.get(f"{landing}/probe-{probe}.html")
        wait = WebDriverWait(driver, WAIT)
        wait.until(lambda d: d.current_url == login_url)
        wait.until(loaded)
        ran = driver.execute_script("return window.pwned")
        check(f"probe {probe}", ran is None, str(ran))


def main():
    if len(sys.argv) != 7:
        print("usage: login.py LOGIN-URL LANDING-URL ARTIFACT-DIR PROFILE-DIR USER PASSWORD", file=sys.stderr)
        return 2
    login_url, landing, artifacts, profile, user, password = sys.argv[1:]
    # Selenium talks to chromedriver on loopback: never through a proxy.
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(var, None)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    driver = None
    try:
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        driver.set_page_load_timeout(WAIT)
        driver.set_script_timeout(WAIT)
        run(driver, login_url, landing, artifacts, user, password)
    except Exception:
        check("browser run", False, traceback.format_exc().replace("\n", " | "))
    finally:
        if driver is not None:
            driver.quit()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
