"""The interactive report: one self-contained page that a real browser draws
offline, with every panel, and without errors."""

import os
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from PIL import Image

from test_analytics import queue_result

# Debian's chromium; MBOSIM_CHROMIUM names another build.
CHROMIUM = Path(os.environ.get("MBOSIM_CHROMIUM", "/usr/bin/chromium"))
PANELS = 11  # price, position, PnL, busiest minute, markouts; six queue panels
TITLES = ["market touch, our best quotes and our fills", "position", "PnL", "the busiest minute",
          "markouts: mid later vs our fill price", "fill probability by size ahead at activation",
          "fill probability by size ahead, relative to the touch",
          "time from resting to first fill and to our cancel",
          "markouts of maker fills by queue tercile at activation",
          "markouts by the kind of execution that filled us", "PnL: spread capture + inventory - fees"]
# How each result is made, and what its empty panels say.
CASES = {
    "every table": (lambda: queue_result(), []),
    "no fills": (lambda: queue_result(fills=[]), ["no fills", "no maker fills"]),
    "saved before the queue columns, no order log": (lambda: queue_result(new_columns=False, orders=False),
                                                     ["no resting orders", "no mids at the fills in this result"]),
}


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """Each case's page, written once."""
    folder = tmp_path_factory.mktemp("html")
    return {case: make().html(folder / f"report{number}.html") for number, (case, (make, _)) in
            enumerate(CASES.items())}


@pytest.fixture(scope="module")
def browser():
    sync_api = pytest.importorskip("playwright.sync_api")
    if not CHROMIUM.is_file():
        pytest.skip(f"no browser at {CHROMIUM} (apt-get install chromium, or set MBOSIM_CHROMIUM)")
    with sync_api.sync_playwright() as playwright:
        launched = playwright.chromium.launch(executable_path=str(CHROMIUM), args=["--no-sandbox"])
        yield launched
        launched.close()


@pytest.mark.parametrize("case", list(CASES))
def test_page_is_one_self_contained_file(pages, case):
    page = pages[case].read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>")
    # Scripts inline, nothing fetched: no src= or href= pointing anywhere.
    assert not re.search(r"<(script|link)[^>]+(src|href)=", page)
    assert "BEGIN bokeh.min.js" in page
    assert all(title in page for title in TITLES)
    assert all(f'"text":"{note}"' in page for note in CASES[case][1])
    assert pages[case].stat().st_size < 3_000_000


def test_long_tables_are_thinned_for_the_page(monkeypatch, tmp_path):
    from mbosim.report import html as _html

    result = queue_result()
    equity = result.equity
    quiet = pd.concat([equity.iloc[[0]]] * 3 + [equity], ignore_index=True)  # three repeats change nothing
    quiet["ts_ns"] = np.r_[equity["ts_ns"].iloc[0] - np.array([3, 2, 1]), equity["ts_ns"]]
    assert _html._thin(quiet, 100)["ts_ns"].tolist() == [quiet["ts_ns"].iloc[0], *equity["ts_ns"].iloc[1:]]
    assert _html._thin(quiet, 3)["ts_ns"].tolist() == quiet["ts_ns"].iloc[[0, 5, 7, 9]].tolist()
    # Five fills in 7.5 s: per 1, 2 and 5 s they make 4 or 5 markers, per 10 s three.
    monkeypatch.setattr(_html, "MAX_FILLS", 3)
    page = result.html(tmp_path / "report.html").read_text(encoding="utf-8")
    assert "market touch, our best quotes and our fills, summed per 10 s at the volume-weighted price" in page


@pytest.mark.parametrize("case", list(CASES))
def test_a_browser_draws_every_panel_offline_without_errors(pages, browser, case, tmp_path):
    errors, fetched = [], []
    page = browser.new_page(viewport={"width": 1500, "height": 1000})
    try:
        page.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
        page.on("pageerror", lambda error: errors.append(str(error)))
        # Offline: any request beyond the file itself fails, and is counted.
        page.route("**/*", lambda route: route.continue_() if route.request.url.startswith("file:")
                   else (fetched.append(route.request.url), route.abort()))
        page.goto(pages[case].as_uri())
        page.wait_for_function("() => window.Bokeh && Bokeh.documents.length === 1", timeout=30_000)
        page.wait_for_timeout(500)  # the panels' first paint
        titles = page.evaluate("() => [...Bokeh.documents[0].all_models].filter(m => m.type === 'Figure')"
                               ".map(m => m.title.text)")
        panels = page.locator(".bk-Figure")
        assert panels.count() == PANELS
        boxes = [panels.nth(index).bounding_box() for index in range(PANELS)]
        page.screenshot(path=tmp_path / "report.png", full_page=True)  # the page is not scrolled: same coordinates
    finally:
        page.close()
    assert errors == [] and fetched == []
    assert sorted(title.split(",")[0].split(":")[0] for title in titles) == \
        sorted(title.split(",")[0].split(":")[0] for title in TITLES)
    shot = np.asarray(Image.open(tmp_path / "report.png").convert("L"))
    inked = [float((shot[int(box["y"]):int(box["y"] + box["height"]), int(box["x"]):int(box["x"] + box["width"])]
                    < 200).mean()) for box in boxes]
    # Drawn: a panel with data has axes, ticks, lines or bars (a few % of its pixels
    # dark); one that says what it lacks, its title and that line (~0.3%).
    assert min(inked) > (0.001 if CASES[case][1] else 0.01), inked


def test_backtest_command_writes_the_page_when_asked(tmp_path, capsys):
    from mbosim.cli import main

    from conftest import FIXTURES

    messages = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
    assert main(["backtest", str(messages), "--param", "size=100", "--no-progress", "--html", "--allow-crossed-book",
                 "--out", str(tmp_path)]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"report: {tmp_path / 'report.html'}"
    assert not (tmp_path / "report.png").exists()  # the pictures only with --plots
    assert (tmp_path / "report.html").read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
