"""Opens every page of the built site in headless Chromium, as a reader would, and checks what it shows.

    python docs/check_in_browser.py build/docs/html [--screenshots DIR]

The site is served over HTTP on the loopback interface (the search page fetches its index, which
browsers refuse from files). Each page must load without a script error or a failed request, show
every image, apply the theme's style sheets and lay out without a horizontal scroll bar, on a desktop
and on a phone-sized window. The search page must find the guide's pages. Needs Chromium and its
driver (Debian: `apt-get install chromium chromium-driver`); a missing browser is an error.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import http.server
import shutil
import sys
import threading
from collections.abc import Iterator
from pathlib import Path

WINDOWS = {"desktop": (1280, 900), "phone": (390, 844)}
# What a search for these words must find: the page that explains them.
SEARCHES = {"saturated": "packing.html", "contact": "pair-correlation.html"}

PAGE_FAULTS = """
const faults = [];
for (const image of document.images) {
    if (!image.complete || image.naturalWidth === 0) faults.push("image not shown: " + image.src);
}
for (const sheet of document.querySelectorAll('link[rel="stylesheet"]')) {
    if (!sheet.sheet) faults.push("style sheet not applied: " + sheet.href);
}
for (const entry of performance.getEntriesByType("resource")) {
    if (entry.responseStatus >= 400) faults.push("request failed (" + entry.responseStatus + "): " + entry.name);
}
const overflow = document.documentElement.scrollWidth - document.documentElement.clientWidth;
if (overflow > 1) faults.push("wider than the window by " + overflow + " px");
if (!document.querySelector("article, main, [role=main]")) faults.push("no main content");
return faults;
"""


def _browser_paths() -> tuple[str, str]:
    browser = next((p for p in map(shutil.which, ("chromium", "chromium-browser", "google-chrome")) if p), None)
    driver = shutil.which("chromedriver")
    if browser is None or driver is None:
        sys.exit("check_in_browser: Chromium and chromedriver are needed "
                 "(Debian: apt-get install chromium chromium-driver).")
    return browser, driver


@contextlib.contextmanager
def _served(site: Path) -> Iterator[str]:
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format: str, *args: object) -> None:  # noqa: A002 - the base class's name
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(site)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


def _browser(browser: str, driver: str):  # type: ignore[no-untyped-def]
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver is given: nothing is looked up or fetched.
    return webdriver.Chrome(options=options, service=Service(executable_path=driver))


def _console_errors(chrome) -> list[str]:  # type: ignore[no-untyped-def]
    return [entry["message"] for entry in chrome.get_log("browser") if entry["level"] == "SEVERE"]


def check(site: Path, screenshots: Path | None = None) -> list[str]:
    """Every fault found, as 'page [window]: what'; empty when the site shows as it should."""
    from selenium.webdriver.support.ui import WebDriverWait

    pages = sorted(p.relative_to(site).as_posix() for p in site.rglob("*.html") if "_static" not in p.parts)
    faults: list[str] = []
    with _served(site) as root:
        chrome = _browser(*_browser_paths())
        try:
            for window, size in WINDOWS.items():
                chrome.set_window_size(*size)
                for page in pages:
                    chrome.get(root + page)
                    WebDriverWait(chrome, 20).until(lambda c: c.execute_script("return document.readyState")
                                                    == "complete")
                    found = chrome.execute_script(PAGE_FAULTS) + _console_errors(chrome)
                    faults += [f"{page} [{window}]: {fault}" for fault in found]
                    if screenshots is not None:
                        screenshots.mkdir(parents=True, exist_ok=True)
                        chrome.save_screenshot(str(screenshots / f"{window}-{page.replace('/', '-')}.png"))
            chrome.set_window_size(*WINDOWS["desktop"])
            for words, expected in SEARCHES.items():
                chrome.get(f"{root}search.html?q={words}")
                # Results come in as they are scored; the summary line appears once all are in.
                try:
                    WebDriverWait(chrome, 20).until(lambda c: "found" in c.execute_script(
                        "const s = document.querySelector('#search-results .search-summary');"
                        "return s ? s.textContent : ''"))
                except Exception:
                    faults.append(f"search.html: a search for {words!r} did not finish")
                    continue
                hits = chrome.execute_script(
                    "return Array.from(document.querySelectorAll('#search-results li a'), a => a.href)")
                if not any(hit.split("#")[0].split("?")[0].endswith("/" + expected) for hit in hits):
                    faults.append(f"search.html: a search for {words!r} did not find {expected}")
                faults += [f"search.html: {error}" for error in _console_errors(chrome)]
        finally:
            chrome.quit()
    return faults


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("site", type=Path, help="the built site, e.g. build/docs/html")
    parser.add_argument("--screenshots", type=Path, help="save a screenshot of each page here")
    arguments = parser.parse_args()
    faults = check(arguments.site, arguments.screenshots)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        sys.exit(f"check_in_browser: {len(faults)} fault(s) in {arguments.site}")
    print(f"check_in_browser: every page of {arguments.site} shows as it should, on a desktop and a phone")


if __name__ == "__main__":
    main()
