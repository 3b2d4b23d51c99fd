"""The interactive report: one self-contained page that a real browser draws
offline, with every panel, and without errors."""

import os
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from PIL import Image

from mbosim import Result

from test_analytics import queue_result

# Debian's chromium; MBOSIM_CHROMIUM names another build.
CHROMIUM = Path(os.environ.get("MBOSIM_CHROMIUM", "/usr/bin/chromium"))
PANELS = 13  # price, position, PnL, busiest minute, markouts; eight queue panels
TITLES = ["market touch, our best quotes and our fills", "position", "PnL", "the busiest minute",
          "markouts: mid later vs our fill price", "fill probability by size ahead at activation",
          "fill probability by size ahead, relative to the touch",
          "time from resting to first fill and to our cancel",
          "markouts of maker fills by queue tercile at activation",
          "markouts by the kind of execution that filled us", "PnL: spread capture + inventory - fees",
          "fill curve by size ahead (Kaplan-Meier)", "value per resting order after 1 s, by size ahead"]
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
    # Over the limit: per time bin the samples that show, every extreme of every curve kept.
    rng = np.random.default_rng(3)
    busy = pd.concat([equity.iloc[[0]]] * 5000, ignore_index=True)
    busy["ts_ns"] += np.arange(5000) * 1_000_000
    for column in ("bid", "ask", "pnl"):
        busy[column] += np.cumsum(rng.choice([-0.25, 0.0, 0.25], 5000))
    thinned = _html._thin(busy, 400)
    assert len(thinned) <= 400
    drawn = ["bid", "ask", "own_bid", "own_ask", "position", "pnl", "fees"]
    assert (thinned[drawn].min() == busy[drawn].min()).all() and (thinned[drawn].max() == busy[drawn].max()).all()
    assert thinned["ts_ns"].iloc[[0, -1]].tolist() == busy["ts_ns"].iloc[[0, -1]].tolist()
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


def open_page(browser, path, errors=None):
    page = browser.new_page(viewport={"width": 1280, "height": 900})
    if errors is not None:
        page.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
        page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(path.as_uri())
    page.wait_for_function("() => window.Bokeh && Bokeh.documents.length === 1", timeout=30_000)
    page.wait_for_timeout(300)
    return page


@pytest.mark.parametrize("case", list(CASES))
def test_the_page_fits_a_screen_1280_pixels_wide_and_says_how_the_run_was_set(pages, browser, case):
    page = open_page(browser, pages[case])
    try:
        assert page.evaluate("document.documentElement.scrollWidth") <= 1280
        settings = page.locator(".settings").inner_text()
    finally:
        page.close()
    for words in ("entry latency 1,000 ns", "feed delay 0 ns", "fees/unit maker 0.1, taker 0.5", "multiplier 2",
                  "tick 0.25", "data from 2023-12-25 23:00:00.000", "data to 2023-12-25 23:00:12.000",
                  "time zone UTC"):
        assert words in " ".join(settings.split())


@pytest.fixture(scope="module")
def session_page(tmp_path_factory):
    """The page of a real half hour of ESH4, and its result."""
    import mbosim

    events = mbosim.read_events(Path(__file__).parent / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst")
    result = mbosim.backtest(events, mbosim.MarketMaker(), progress=False)
    return result, result.html(tmp_path_factory.mktemp("session") / "report.html")


def test_zooming_the_time_axis_fits_the_price_axis_to_the_prices_in_view(session_page, browser):
    result, path = session_page
    equity = result.equity
    times = (equity["ts_ns"].to_numpy() // 1_000_000).astype(np.float64)  # Bokeh's ms (UTC: the local time)
    low, high = times[len(times) // 2], times[len(times) // 2] + 90_000.0  # a minute and a half
    page = open_page(browser, path)
    try:
        ranges = page.evaluate("""async ([low, high]) => {
            const price = [...Bokeh.documents[0].all_models].find(m => m.type === 'Figure'
                && m.title.text.startsWith('market touch'));
            const before = [price.y_range.start, price.y_range.end];
            price.x_range.setv({start: low, end: high});  // as a zoom does
            await new Promise(done => setTimeout(done, 300));  // Bokeh runs callbacks once compiled
            const ticker = price.left[0].ticker, y = price.y_range;
            const ticks = [[y.start, y.end], [4806.1, 4807.3], [4805.0, 4808.5], [4790, 4830]].map(
                ([a, b]) => [...ticker.get_ticks(a, b, y, NaN).major]);
            return [before, [price.y_range.start, price.y_range.end], ticks];
        }""", [low, high])
    finally:
        page.close()
    first = max(int(np.searchsorted(times, low, side="right")) - 1, 0)
    last = int(np.searchsorted(times, high, side="right"))
    shown = equity.iloc[first:last][["bid", "ask", "own_bid", "own_ask"]].to_numpy().ravel()
    shown = shown[np.isfinite(shown)]
    span = max(shown.max() - shown.min(), 0.5)
    assert ranges[1] == pytest.approx([shown.min() - 0.05 * span, shown.max() + 0.15 * span])
    assert ranges[1][1] - ranges[1][0] < ranges[0][1] - ranges[0][0]
    # Bokeh's own ticks at those ranges: on multiples of the tick, a few per axis.
    for ticks in ranges[2]:
        assert 2 <= len(ticks) <= 12 and all(abs(t / 0.25 - round(t / 0.25)) < 1e-9 for t in ticks), ticks


@pytest.mark.parametrize("tick, base, mantissas, first", [
    (0.25, 10, [1, 2, 4], [0.25, 0.5, 1, 2.5, 5, 10]), (0.01, 10, [1, 2, 5], [0.01, 0.02, 0.05, 0.1, 0.2, 0.5]),
    (0.005, 10, [1, 2, 4, 5], [0.005, 0.01, 0.02, 0.025, 0.05, 0.1]), (1 / 32, 2, [1], [1 / 32, 1 / 16, 1 / 8]),
    (0.3, 10, [1, 2, 5], [0.3, 0.6, 1.5, 3]),
])
def test_price_gridlines_of_the_page_fall_on_multiples_of_the_tick(tick, base, mantissas, first):
    from mbosim.report.style import tick_grid

    assert tick_grid(tick) == (base, mantissas)
    # Bokeh's adaptive ticker with the tick as its least step: tick x mantissa x base^k.
    steps = sorted(tick * m * base**power for m in mantissas for power in range(0, 6))
    assert steps[:len(first)] == pytest.approx(first)


def test_the_pages_price_axes_use_the_tick_grid(session_page):
    from bokeh.models import AdaptiveTicker, NumeralTickFormatter

    from mbosim.report import html as _html

    session, _, _ = _html._panels(session_page[0])
    for panel in (session.children[0], session.children[3]):  # the price panel and the busiest minute
        ticker, formatter = panel.yaxis[0].ticker, panel.yaxis[0].formatter
        assert isinstance(ticker, AdaptiveTicker) and isinstance(formatter, NumeralTickFormatter)
        assert (ticker.base, ticker.mantissas, ticker.min_interval) == (10, [1, 2, 4], 0.25)
        assert formatter.format == "0,0.00"


# Each sets window.__pwned or changes the title if it runs.
PAYLOADS = ["<script>window.__pwned = 1</script>", "<img src=x onerror=\"window.__pwned = 1\">",
            "\"><svg onload=\"window.__pwned = 1\">", "</script><script>document.title = 'pwned'</script>",
            "<iframe srcdoc=\"<script>parent.__pwned = 1</script>\"></iframe>",
            "<b onmouseover=\"window.__pwned = 1\">hover me</b>", "{{ heading }} ${7*7} <!--"]


def strings_case(tmp_path):
    """A page whose every string of the run holds a payload: the strategy, a text
    parameter, the symbol, source and currency, a fill's kind (hover); and one made
    through a Parquet file whose metadata holds them."""
    import dataclasses

    import mbosim

    result = queue_result()
    fills = result.fills.copy()
    fills["kind"] = pd.Categorical([PAYLOADS[index % len(PAYLOADS)] for index in range(len(fills))])
    made = Result(fills, result.equity, result.summary, strategy=PAYLOADS[0], params={"note": PAYLOADS[1]},
                  metadata={**result.metadata, "instrument": PAYLOADS[2], "source": PAYLOADS[3],
                            "currency": PAYLOADS[4]}, settings=result.settings, orders=result.orders)

    @dataclasses.dataclass
    class Payload(mbosim.MarketMaker):
        name = PAYLOADS[5]
        note: str = PAYLOADS[6]

    base = mbosim.read_events(Path(__file__).parent / "data" / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst")
    mbosim.Events(**base.columns(), **{**base.metadata(), "instrument": PAYLOADS[1], "source": PAYLOADS[0]}
                  ).to_parquet(tmp_path / "payload.parquet")
    events = mbosim.read_parquet(tmp_path / "payload.parquet")
    assert (events.instrument, events.source) == (PAYLOADS[1], PAYLOADS[0])
    through_parquet = mbosim.backtest(events, Payload(), progress=False)
    return {"made": made.html(tmp_path / "made.html"), "parquet": through_parquet.html(tmp_path / "parquet.html")}


_TOOLTIPS = """() => {
    const texts = [];  // every hover tool's tooltip for every row, rendered by Bokeh into the page
    for (const tool of [...Bokeh.documents[0].all_models].filter(m => m.type === 'HoverTool')) {
        const view = Bokeh.index.find_one(tool);
        for (const renderer of (view && Array.isArray(tool.renderers) ? tool.renderers : [])) {
            const rows = Object.values(renderer.data_source.data)[0].length;
            for (let index = 0; index < rows; index++) {
                const tip = view._render_tooltips(renderer.data_source, {index});
                document.body.append(tip);
                texts.push(tip.textContent);
            }
        }
    }
    return texts;
}"""


def test_a_runs_strings_are_text_on_the_page_and_never_run(browser, tmp_path):
    from mbosim.report.style import title_of

    made = strings_case(tmp_path)
    for case, path in made.items():
        errors = []
        page = open_page(browser, path, errors)
        try:
            heading = page.locator("h2").first.inner_text()
            title = page.title()
            # Hover over every fill, as Bokeh's hover tool renders it, and with the mouse.
            tips = page.evaluate(_TOOLTIPS)
            for y in range(120, 900, 40):
                for x in range(60, 1240, 60):
                    page.mouse.move(x, y)
            page.wait_for_timeout(500)
            ran = page.evaluate("() => [window.__pwned, document.title]")
            texts = page.evaluate("() => document.body.innerText")
        finally:
            page.close()
        assert ran == [None, title] and errors == [], case
        assert "<script>window.__pwned = 1</script>" in heading + texts
        assert title.startswith("mbosim report: ") and PAYLOADS[5 if case == "parquet" else 0] in title
        if case == "made":
            assert heading == title_of(Result(pd.DataFrame(), pd.DataFrame(), {}, strategy=PAYLOADS[0],
                                              params={"note": PAYLOADS[1]},
                                              metadata={"instrument": PAYLOADS[2], "source": PAYLOADS[3],
                                                        "date": "2023-12-25"}, settings={}))
            assert all(any(f"kind: {payload}" in tip for tip in tips) for payload in PAYLOADS[:5])  # a kind per fill


def test_backtest_command_writes_the_page_when_asked(tmp_path, capsys):
    from mbosim.cli import main

    from conftest import FIXTURES

    messages = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
    assert main(["backtest", str(messages), "--param", "size=100", "--no-progress", "--html", "--allow-crossed-book",
                 "--out", str(tmp_path)]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"report: {tmp_path / 'report.html'}"
    assert not (tmp_path / "report.png").exists()  # the pictures only with --plots
    assert (tmp_path / "report.html").read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
