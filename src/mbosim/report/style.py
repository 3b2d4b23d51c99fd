"""What the pictures and the page share: colours, labels and number formats, so
that report.png, queue.png and report.html say the same things the same way."""

from __future__ import annotations

import math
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
