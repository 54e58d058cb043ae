"""The built site (make docs) opened as a reader opens it: served on the
loopback address and loaded in headless Chromium through Selenium, 1280
pixels wide.

Every page loads without a console error and without a request that leaves
the loopback address; on every page no element is wider than its block
(no code block or table cut at the right edge), copy buttons copy commands
only and sample outputs are plain text; the figures' text is at least 10
px where the page shows them, and no two of their labels overlap; the
search finds "latency timer" and leads to that section; screenshots land
in build/docs/screenshots."""

from __future__ import annotations

import functools
import http.server
import json
import shutil
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from doc_blocks import ROOT

SITE = ROOT / "build" / "docs"
SHOTS = SITE / "screenshots"
LOOPBACK = {"127.0.0.1"}

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed: make setup-docs")
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    assert (SITE / "index.html").is_file(), "the site is not built: make docs"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=SITE))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def browser() -> Iterator[webdriver.Chrome]:
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not (chromium and driver_path):
        pytest.skip("Debian's chromium and chromium-driver are not installed: make setup-docs")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-default-apps",
                     # Should a page ask for another host, the name is not even resolved.
                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=driver_path))
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


def requested_urls(driver: webdriver.Chrome) -> list[str]:
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def pages() -> list[str]:
    return sorted(path.name for path in SITE.glob("*.html"))


def load(driver: webdriver.Chrome, url: str) -> None:
    driver.get(url)
    WebDriverWait(driver, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")


def test_the_site_has_its_pages(base_url: str) -> None:
    assert {"index.html", "getting-started.html", "python-api.html", "cpp-api.html", "timing.html",
            "troubleshooting.html", "emulator.html", "probe.html", "hardware.html", "platforms.html",
            "development.html", "wire-format.html", "changelog.html"} <= set(pages())


def test_every_page_loads_cleanly_and_stays_on_the_loopback(browser: webdriver.Chrome, base_url: str) -> None:
    problems = []
    for page in pages():
        browser.get_log("performance")  # start afresh
        load(browser, base_url + page)
        errors = [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
        urls = requested_urls(browser)
        outside = [url for url in urls if urlsplit(url).scheme not in ("data", "blob", "about")
                   and urlsplit(url).hostname not in LOOPBACK]
        if errors or outside:
            problems.append(f"{page}: console errors {errors}, requests off the loopback {outside}")
        assert urls, f"{page}: no request seen; the network log is not working"
    assert not problems, "\n".join(problems)


# Everything in a page's article that reaches past the content column's
# right edge (into the table of contents, or off the page), and every box
# whose content is wider than the box (shown behind a scroll bar, or cut).
WIDER_THAN_ITS_BLOCK = """
const article = document.querySelector("article.md-content__inner");
if (article === null) return ["no article"];
const edge = article.closest(".md-content").getBoundingClientRect().right + 1;
const name = el => el.tagName.toLowerCase() + (el.className && typeof el.className === "string"
    ? "." + el.className.trim().split(/\\s+/).join(".") : "");
const problems = [];
for (const el of article.querySelectorAll("*")) {
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const text = (el.innerText || el.getAttribute("src") || "").slice(0, 60).replace(/\\s+/g, " ");
    if (box.right > edge)
        problems.push(`${name(el)} reaches ${Math.round(box.right - edge)} px past the column: ${text}`);
    else if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible")
        problems.push(`${name(el)} is ${el.scrollWidth - el.clientWidth} px wider inside than its box: ${text}`);
}
return problems;
"""


def test_no_element_is_wider_than_its_block(browser: webdriver.Chrome, base_url: str) -> None:
    problems = []
    for page in pages():
        load(browser, base_url + page)
        problems += [f"{page}: {problem}" for problem in browser.execute_script(WIDER_THAN_ITS_BLOCK)]
    assert not problems, "\n".join(problems)


CODE_BLOCKS = """
return Array.from(document.querySelectorAll("article pre > code"), code => ({
    copies: code.parentElement.querySelector('button[data-md-type="copy"]') !== null,
    output: code.closest(".no-copy") !== null,
    highlighted: code.querySelectorAll("span[class]").length,
    text: code.innerText,
}));
"""


def test_copy_buttons_copy_commands_and_outputs_are_plain_text(browser: webdriver.Chrome, base_url: str) -> None:
    problems, outputs = [], 0
    for page in pages():
        load(browser, base_url + page)
        for block in browser.execute_script(CODE_BLOCKS):
            first = block["text"].splitlines()[0] if block["text"] else ""
            if block["output"]:
                outputs += 1
                if block["copies"] or block["highlighted"]:
                    problems.append(f"{page}: sample output with a copy button or highlighting: {first}")
            elif not block["copies"]:
                problems.append(f"{page}: a block to copy without a copy button: {first}")
            elif any(line.startswith(("$ ", ">>> ")) for line in block["text"].splitlines()):
                problems.append(f"{page}: a copy button would copy a prompt and output: {first}")
    assert not problems, "\n".join(problems)
    assert outputs >= 8  # the probe's and the emulator's sample outputs


# For a figure loaded on its own: the size of each label as drawn (its font
# size through the figure's scale), the box its letters take (from 0.8 of
# the size above the baseline to 0.2 below: the line spacing a box of the
# font's whole height would count is no overlap), the boxes of its marks
# (rectangles, dots, lines; not a background that covers it all) and the
# figure's width.
FIGURE_TEXT = """
const boxes = Array.from(document.querySelectorAll("text"), t => {
    const r = t.getBoundingClientRect();
    const size = parseFloat(getComputedStyle(t).fontSize) * t.getScreenCTM().a;
    const baseline = t.getStartPositionOfChar(0).matrixTransform(t.getScreenCTM()).y;
    return {text: t.textContent, size: size, left: r.left, right: r.right,
            top: baseline - 0.8 * size, bottom: baseline + 0.2 * size};
});
const whole = document.documentElement.getBoundingClientRect();
const marks = Array.from(document.querySelectorAll("rect, circle, line"), m => m.getBoundingClientRect())
    .filter(r => r.width < 0.9 * whole.width || r.height < 0.9 * whole.height)
    .map(r => ({left: r.left, right: r.right, top: r.top, bottom: r.bottom}));
return {width: whole.width, labels: boxes, marks: marks};
"""


def overlap(a: dict[str, float], b: dict[str, float]) -> bool:
    return (a["left"] < b["right"] - 0.5 and b["left"] < a["right"] - 0.5
            and a["top"] < b["bottom"] - 0.5 and b["top"] < a["bottom"] - 0.5)
FIGURES = [("index.html", "timeline.svg"), ("timing.html", "timeline.svg"), ("troubleshooting.html", "dsc-tree.svg")]


@pytest.mark.parametrize(("page", "figure"), FIGURES, ids=[f"{p}-{f}" for p, f in FIGURES])
def test_figure_text_is_readable_and_labels_do_not_overlap(browser: webdriver.Chrome, base_url: str, page: str,
                                                            figure: str) -> None:
    load(browser, base_url + "figures/" + figure)
    drawn = browser.execute_script(FIGURE_TEXT)
    labels = drawn["labels"]
    assert len(labels) >= 10
    overlaps = [f"{a['text']!r} and {b['text']!r}" for i, a in enumerate(labels) for b in labels[i + 1:]
                if overlap(a, b)]
    assert not overlaps, f"{figure}: labels that overlap: {overlaps}"
    # Boxes, bars, dots and lines (not the background) stay clear of the text.
    covered = [label["text"] for label in labels if any(overlap(label, mark) for mark in drawn["marks"])]
    assert not covered, f"{figure}: labels a box, bar, dot or line runs into: {covered}"
    split = [label["text"] for label in labels if label["text"].rstrip().endswith("-")]
    assert not split, f"{figure}: names split at a hyphen: {split}"
    outside = [label["text"] for label in labels if label["left"] < 0 or label["right"] > drawn["width"] + 1]
    assert not outside, f"{figure}: labels cut at the figure's edge: {outside}"
    load(browser, base_url + page)
    image = browser.find_element(By.CSS_SELECTOR, f'img[src$="{figure}"]')
    shown = browser.execute_script("return arguments[0].getBoundingClientRect().width", image)
    smallest = min(label["size"] for label in labels) * shown / drawn["width"]
    assert smallest >= 10, f"{page}: {figure}'s smallest text is {smallest:.1f} px at this page width"


def test_figures_are_shown(browser: webdriver.Chrome, base_url: str) -> None:
    for page, figure in (("timing.html", "timeline.svg"), ("troubleshooting.html", "dsc-tree.svg")):
        load(browser, base_url + page)
        image = browser.find_element(By.CSS_SELECTOR, f'img[src$="{figure}"]')
        assert browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth", image) > 300


def test_search_finds_the_latency_timer(browser: webdriver.Chrome, base_url: str) -> None:
    load(browser, base_url + "index.html")
    field = WebDriverWait(browser, 10).until(expected_conditions.element_to_be_clickable(
        (By.CSS_SELECTOR, "input.md-search__input")))
    field.click()
    field.send_keys("latency timer")
    # The results are drawn again as the search goes on: read their links in
    # one script call each time, until the section is among them.
    seen: list[str] = []

    def section_found(driver: webdriver.Chrome) -> list[str]:
        seen[:] = driver.execute_script(
            "return Array.from(document.querySelectorAll('.md-search-result__item a'), a => a.href)")
        return [t for t in seen if urlsplit(t).path == "/hardware.html"
                and urlsplit(t).fragment == "usb-adapters-and-their-latency-timers"]

    try:
        wanted = WebDriverWait(browser, 20).until(section_found)
    except TimeoutException:
        pytest.fail(f"the search did not lead to the latency timer section; results: {seen}")
    browser.get(wanted[0])
    heading = browser.find_element(By.ID, "usb-adapters-and-their-latency-timers")
    assert "latency timers" in heading.text
    assert browser.execute_script("return arguments[0].getBoundingClientRect().top", heading) < 300


@pytest.mark.parametrize("page, name", [("index.html", "home"), ("python-api.html", "python-api"),
                                        ("python-api.html#riraro.RS485.askLong", "python-api-reference"),
                                        ("timing.html#a-recorded-timeline", "timeline"),
                                        ("timing.html#measured-behind-every-latency-timer", "trial-table"),
                                        ("troubleshooting.html", "troubleshooting"),
                                        ("troubleshooting.html#dsc-no-answer-in-time", "dsc-tree"),
                                        ("getting-started.html#to-a-real-adapter", "day-one"),
                                        ("probe.html#the-doctor-riraro-probe-device-doctor", "doctor"),
                                        ("emulator.html#rehearsing-a-real-line-and-adapter", "emulator-output"),
                                        ("wire-format.html", "wire-format"),
                                        ("platforms.html#which-wheel", "wheels"),
                                        ("changelog.html", "changelog")])
def test_screenshot(browser: webdriver.Chrome, base_url: str, page: str, name: str) -> None:
    load(browser, base_url + page)
    time.sleep(0.5)  # the header's title fades in after a scroll
    SHOTS.mkdir(exist_ok=True)
    shot = SHOTS / f"{name}.png"
    assert browser.save_screenshot(str(shot))
    assert shot.stat().st_size > 10_000
