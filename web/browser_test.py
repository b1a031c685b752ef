#!/usr/bin/python3
"""The page of `audiolib serve` in headless Chromium, driven through WebDriver.

Usage: browser_test.py AUDIOLIB_BINARY OUTPUT_DIR

Serves a small generated library, opens the page, sees the albums, searches
with the query language, sees a bad condition's message, edits a title and
finds it saved by `audiolib show`, plays a track and sees its time advance,
and keeps a screenshot in OUTPUT_DIR. Exits 77 (skipped, saying why) where
no browser can run.
"""
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

SKIP = 77


def skip(why):
    print("SKIPPED: the browser test cannot run here: " + why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    skip("python3-selenium is not installed (%s)" % e)

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def write_wav(path, seconds, frequency):
    """A mono 16-bit sine: real audio the browser can play."""
    rate = 8000
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * frequency * i / rate)))
                               for i in range(int(rate * seconds))))


class Library:
    def __init__(self, binary, folder):
        self.binary = binary
        self.db = os.path.join(folder, "library.db")

    def run(self, *args):
        r = subprocess.run([self.binary, "--db", self.db, *args], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("audiolib %s failed: %s" % (" ".join(args), r.stderr))
        return r.stdout

    def tracks(self, condition=""):
        return json.loads(self.run("--json", "tracks", condition))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, out_dir = sys.argv[1], sys.argv[2]
    for tool in (CHROMIUM, DRIVER):
        if not os.access(tool, os.X_OK):
            skip("%s is not installed (scripts/setup installs chromium and chromium-driver)" % tool)
    folder = tempfile.mkdtemp(prefix="audiolib-browser-")
    server = None
    driver = None
    try:
        lib = Library(binary, folder)
        music = os.path.join(folder, "music")
        os.makedirs(music)
        songs = [("Blue Hour", "Jazz", "Night Trio", "Late Set", 1999, 3.0),
                 ("Slow Smoke", "Jazz", "Night Trio", "Late Set", 1999, 2.0),
                 ("Hard Road", "Rock", "Stone Band", "Highway", 2011, 2.0),
                 ("Quiet Field", "Folk", "June Lane", "Meadow", 2004, 2.0)]
        for i, s in enumerate(songs):
            write_wav(os.path.join(music, "%02d.wav" % (i + 1)), s[5], 330 + 110 * i)
        lib.run("import", "-r", music)
        for t in lib.tracks():
            s = songs[int(t["FileName"][:2]) - 1]
            lib.run("set", str(t["Id"]), "Title=" + s[0], "Genre=" + s[1], "Artist=" + s[2], "Album=" + s[3],
                    "Year=%d" % s[4], "Track=%d" % (int(t["FileName"][:2])))
        lib.run("tidy")  # the names the untagged import made

        server = subprocess.Popen([binary, "--db", lib.db, "serve", "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        m = re.search(r"on (http://[0-9.]+:[0-9]+/)", line)
        if not m:
            raise AssertionError("the server did not say its address: %r %s" % (line, server.stderr.read()))
        url = m.group(1)

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1280,960",
                     "--autoplay-policy=no-user-gesture-required",
                     "--user-data-dir=" + os.path.join(folder, "profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        try:
            driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        except Exception as e:  # no display server, no usable browser
            skip("headless Chromium does not start: %s" % str(e).splitlines()[0])
        wait = WebDriverWait(driver, 10, ignored_exceptions=(StaleElementReferenceException,))

        # The albums are listed.
        driver.get(url)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#albums li")) == 3)
        albums = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#albums li")]
        assert albums == ["Highway", "Late Set", "Meadow"], albums

        # Read in one script so a table the page renders again between two
        # element lookups cannot leave the test holding a stale row.
        def titles():
            return driver.execute_script(
                "return Array.from(document.querySelectorAll('#tracks tbody tr'),"
                " tr => tr.cells[2] ? tr.cells[2].innerText : null);")

        def search(condition):
            box = driver.find_element(By.ID, "search")
            box.clear()
            box.send_keys(condition)
            driver.find_element(By.CSS_SELECTOR, "#search-form button").click()

        # A search with the query language.
        search("Genre.Name = 'Jazz' order by Title")
        wait.until(lambda d: titles() == ["Blue Hour", "Slow Smoke"])

        # A bad condition: the engine's message under the box, the place marked.
        search("Genre.Name = 'Jazz' and Colour = 1")
        wait.until(lambda d: d.find_element(By.ID, "query-error").is_displayed())
        message = driver.find_element(By.ID, "query-message").text
        assert message == "Field not found in position 24", message
        assert driver.find_element(By.CSS_SELECTOR, "#query-marked mark").text == "C"
        assert titles() == ["Blue Hour", "Slow Smoke"], "a bad condition leaves the listing"

        # Edit a title; another program sees it committed.
        search("Genre.Name = 'Jazz' order by Title")
        wait.until(lambda d: not d.find_element(By.ID, "query-error").is_displayed())
        driver.find_elements(By.CSS_SELECTOR, "#tracks tbody tr")[0].click()
        title = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#edit-fields input[name=Title]"))
        track_id = driver.find_element(By.ID, "detail-id").text
        title.clear()
        title.send_keys("Blue Hour (live)")
        driver.find_element(By.ID, "save").click()
        wait.until(lambda d: d.find_element(By.ID, "edit-status").text == "saved")
        shown = json.loads(lib.run("--json", "show", track_id))
        assert shown["Title"] == "Blue Hour (live)", shown["Title"]
        wait.until(lambda d: "Blue Hour (live)" in titles())

        # Play: the audio element's time advances.
        driver.find_elements(By.CSS_SELECTOR, "#tracks tbody td.play button")[0].click()
        wait.until(lambda d: d.execute_script("return document.getElementById('player').currentTime") > 0.5)
        assert driver.execute_script("return document.getElementById('player').error") is None
        assert "Blue Hour (live)" in driver.find_element(By.ID, "now-playing").text

        driver.execute_script("document.getElementById('player').pause()")
        shot = os.path.join(out_dir, "serve-screenshot.png")
        driver.save_screenshot(shot)
        print("browser test passed; screenshot in " + shot)
        return 0
    except Exception:
        if driver is not None:
            # What the page said, and how it looked, for the failure's reader.
            for entry in driver.get_log("browser"):
                print("browser: %s" % entry.get("message"))
            driver.save_screenshot(os.path.join(out_dir, "serve-failure.png"))
        raise
    finally:
        if driver is not None:
            driver.quit()
        if server is not None:
            server.send_signal(signal.SIGTERM)
            try:
                status = server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                status = "killed"
            if status != 0:
                print("the server did not stop cleanly: %s" % status)
                sys.exit(1)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
