"""What the pictures and the page share: colours, labels and number formats, so
that report.png, queue.png and report.html say the same things the same way."""

from __future__ import annotations

import math
from decimal import Decimal
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from mbosim.analysis import Result
    from mbosim.analysis.queue import QueueStats

BUY, SELL = "#1a9641", "#d7191c"  # our bid and buy fills, our ask and sell fills
MARKET_BID, MARKET_ASK = "#2166ac", "#e08214"
HORIZON_LABELS = {"100ms": "100 ms", "1s": "1 s", "10s": "10 s", "60s": "60 s"}
# matplotlib settings under which pictures are drawn and saved: every text is shown
# as it is (a symbol, a strategy's name or a parameter may hold "$", which mathtext
# would read as a formula and fail on), never as TeX.
PLAIN_TEXT = {"text.parse_math": False, "text.usetex": False}


def currency(metadata: dict[str, Any]) -> str:
    """The currency of money figures: USD for LOBSTER (NASDAQ), the metadata's
    ``currency`` when it names one, else the word "currency"."""
    return "USD" if metadata.get("source") == "lobster" else metadata.get("currency") or "currency"


def price_unit(metadata: dict[str, Any]) -> str:
    """The unit of prices: USD for LOBSTER, the metadata's ``currency``, else "quote units"."""
    return "USD" if metadata.get("source") == "lobster" else metadata.get("currency") or "quote units"


def title_of(result: Result) -> str:
    """The strategy, its parameters and the data, for a picture's or a page's title."""
    meta = result.metadata
    params = ", ".join(f"{k}={v}" for k, v in result.params.items())
    return (f"{result.strategy} ({params}) on {meta.get('instrument')} {meta.get('date') or ''} "
            f"[{meta.get('source')}]")


def tick_size(metadata: dict[str, Any]) -> float | None:
    """The price step of the data, None when the metadata has no usable one."""
    tick = metadata.get("tick_size")
    if isinstance(tick, bool) or not isinstance(tick, (int, float)) or not math.isfinite(tick) or tick <= 0:
        return None
    return float(tick)


def tick_decimals(tick: float | None) -> int:
    """The decimals that show every multiple of `tick` exactly (0.25: 2, 0.005: 3),
    at most 9; 2 without a tick."""
    if tick is None:
        return 2
    exponent = Decimal(repr(tick)).normalize().as_tuple().exponent
    return min(max(0, -exponent), 9) if isinstance(exponent, int) else 2


def price_steps(tick: float | None) -> list[float]:
    """Steps between price gridlines, smallest first: whole multiples of the tick
    that read well (1, 2, 2.5 or 5 times a power of ten: 0.25, 0.5, 1, 2, 2.5, 5,
    ... for a tick of 0.25), below the first of them the tick times a power of two
    (a tick of 1/32: 1/32, 1/16, 1/8, 1/4, then 0.5, 1, ...). Without a tick, the
    round steps from 1e-9 on."""
    unit = tick or 1e-9
    nice = []
    for exponent in range(-9, 13):
        for mantissa in (1, 2, 2.5, 5):
            step = mantissa * 10.0**exponent
            ticks = step / unit
            if ticks >= 1 - 1e-9 and abs(ticks - round(ticks)) <= 1e-6 * ticks:
                nice.append(step)
    doubled = [unit * 2**power for power in range(40) if unit * 2**power < nice[0] * (1 - 1e-9)]
    return doubled + nice


def settings_rows(result: Result) -> list[tuple[str, str]]:
    """What the run was set to, as (name, value) rows for report.png's notes and the
    page's settings: latency (entry, feed, response), clock, fees, multiplier, tick
    and the span of the data (its first and last time, as the equity table has
    them, in the data's time zone)."""
    settings = result.settings
    latency, fees = settings["latency"], settings["fees"]
    sampled = latency.get("entry_samples_ns")
    entry = f"{latency['entry_ns']:,} ns" if sampled is None else f"sampled from {len(sampled):,} values"
    response = latency.get("response_ns")
    tick = tick_size(result.metadata)
    rows = [("entry latency", entry), ("feed delay", f"{latency['feed_ns']:,} ns"),
            *([("response", f"{response:,} ns")] if response is not None else []),
            *([("clock", str(settings["clock"]))] if "clock" in settings else []),
            ("fees/unit", f"maker {fees['maker_per_unit']:g}, taker {fees['taker_per_unit']:g}"),
            ("fees bps", f"maker {fees['maker_bps']:g}, taker {fees['taker_bps']:g}"),
            ("multiplier", f"{settings['multiplier']:g}"),
            *([("tick", f"{tick:.{tick_decimals(tick)}f}")] if tick is not None else [])]
    span = result.span
    if span.get("rows"):
        # What the data covered, as the run recorded it, in the zone of the time axes;
        # a row each, short enough for the picture's column.
        from mbosim.data.timefmt import duration_text  # a lower layer, imported when needed

        utc = (result.metadata.get("time_zone") or "UTC") == "UTC" and span.get("first_utc") is not None
        first, last, zone = ("first_utc", "last_utc", "UTC") if utc else ("first_local", "last_local",
                                                                          span["time_zone"])
        rows += [("data from", _to_ms(span[first])), ("data to", _to_ms(span[last])), ("time zone", zone)]
        if "trading_s" in span:
            rows.append(("continuous trading", duration_text(span["trading_s"])))
        start, end = ("start_utc", "end_utc") if utc else ("start_local", "end_local")
        if span.get(start) and (span[start], span[end]) != (span[first], span[last]):
            rows += [("replay from", _to_ms(span[start])), ("replay to", _to_ms(span[end]))]
        return rows
    equity = result.equity
    if len(equity):
        zone = result.metadata.get("time_zone") or "UTC"
        for name, at in (("data from", equity["time"].iloc[0]), ("data to", equity["time"].iloc[-1])):
            local = at.tz_convert(zone)
            rows.append((name, f"{local:%Y-%m-%d %H:%M:%S}.{local.microsecond // 1000:03d}"))
        rows.append(("time zone", zone))
    return rows


def _to_ms(stamp: str) -> str:
    """An ISO 8601 time with ns as date, clock and ms (``2023-12-25 23:00:00.000``),
    or the clock alone for data without a date."""
    date, _, clock = stamp.rpartition("T")
    clock = clock.rstrip("Z").split("+")[0].split("-")[0]
    whole, _, fraction = clock.partition(".")
    return f"{date + ' ' if date else ''}{whole}.{(fraction + '000')[:3]}"


def tick_grid(tick: float) -> tuple[float, list[float]]:
    """A base and mantissas, counted in ticks, for Bokeh's adaptive ticker with the
    tick as its least step: its steps, the tick times a mantissa times a power of
    the base, are whole multiples of the tick. Base 10 with those of 1, 2, 4, 5
    ticks whose price reads well (1, 2, 2.5 or 5 times a power of ten), if more
    than one (a tick of 0.25: 1, 2, 4 ticks, so 0.25, 0.5, 1, 2.5, 5, 10, ...;
    0.01: 1, 2, 5); else base 2 where the tick is a power of two (1/32); else base
    10 with 1, 2, 5 ticks."""

    def reads_well(price: float) -> bool:
        mantissa = price / 10.0 ** math.floor(math.log10(price) + 1e-9)
        return any(abs(mantissa - nice) <= 1e-6 * nice for nice in (1, 2, 2.5, 5, 10))

    decimal = [float(ticks) for ticks in (1, 2, 4, 5) if reads_well(tick * ticks)]
    if len(decimal) > 1:
        return 10, decimal
    if abs(math.log2(tick) - round(math.log2(tick))) < 1e-9:
        return 2, [1.0]
    return 10, [1.0, 2.0, 5.0]


def number_text(value: Any, digits: int = 2) -> str:
    """A figure with thousands separators, ``digits`` decimals for a float, n/a for NaN."""
    if isinstance(value, float):
        return "n/a" if math.isnan(value) else f"{value:,.{digits}f}"
    return f"{value:,}"


def duration(seconds: int) -> str:
    """A round span of seconds as it reads: 30 s, 5 min, 2 h."""
    if seconds % 3600 == 0:
        return f"{seconds // 3600} h"
    return f"{seconds // 60} min" if seconds % 60 == 0 else f"{seconds} s"


# Below this many orders a bin's share is drawn faint and hatched: its interval is wide.
FEW_ORDERS = 30
TERCILE_COLORS = {"front": "#1a9641", "middle": "#fdae61", "back": "#d7191c"}
KIND_COLORS = {"behind": "#2b83ba", "through": "#5e3c99", "crossing": "#e66101", "front": "#1a9641",
               "taking": "#636363"}


def size_text(value: float) -> str:
    """A size in whole units, n/a for NaN."""
    return "n/a" if math.isnan(value) else f"{value:,.0f}"


def seconds_text(value: float) -> str:
    """A time in s or ms, three significant digits, n/a for NaN."""
    if math.isnan(value):
        return "n/a"
    if value < 1:
        return f"{value * 1000:,.3g} ms"
    return f"{value:,.3g} s"


def tercile_labels(stats: QueueStats) -> dict[str, str]:
    """Legend text per tercile: the sizes ahead in it and its orders."""
    labels = {}
    for row in stats.fill_prob_by_tercile.itertuples(index=False):
        if row.orders:
            ahead = f"{row.ahead_min:,}" if row.ahead_min == row.ahead_max else f"{row.ahead_min:,}-{row.ahead_max:,}"
            labels[row.tercile] = f"{row.tercile}: {ahead} ahead, {row.orders:,} orders"
    return labels


def kind_labels(stats: QueueStats) -> dict[str, str]:
    """Legend text per fill kind: its share of our volume."""
    return {row.kind: f"{row.kind}: {row.share:.0%} of our volume"
            for row in stats.volume_by_kind.itertuples(index=False) if row.units}
