"""Times of the events' clock for people: as text, and as UTC timestamps."""

from __future__ import annotations

import datetime as dt
from typing import TYPE_CHECKING, Any
from zoneinfo import ZoneInfo

import numpy as np

if TYPE_CHECKING:
    import pandas as pd

    from mbosim.data.events import Events


def format_time(ts_ns: int, events: Events) -> str:
    """A time of the events' clock, readable, with its time zone."""
    seconds, ns = divmod(ts_ns, 10**9)
    if events.time_zone == "UTC":
        stamp = dt.datetime.fromtimestamp(seconds, tz=dt.timezone.utc)
        return f"{stamp:%Y-%m-%dT%H:%M:%S}.{ns:09d}Z"
    minutes, second = divmod(seconds, 60)
    hour, minute = divmod(minutes, 60)
    day = f"{events.date} " if events.date else ""
    return f"{day}{hour:02d}:{minute:02d}:{second:02d}.{ns:09d} {events.time_zone}"


def to_utc(ts_ns: np.ndarray, metadata: dict[str, Any]) -> pd.DatetimeIndex:
    """Times of the events' clock as UTC: ns since the epoch when the time zone is
    UTC, else ns after midnight of ``date`` in ``time_zone`` (from the epoch when
    there is no date)."""
    import pandas as pd

    ts = np.asarray(ts_ns, np.int64)
    zone, date = metadata.get("time_zone", "UTC"), metadata.get("date")
    if zone == "UTC" or date is None:
        return pd.DatetimeIndex(ts.view("datetime64[ns]")).tz_localize("UTC")
    midnight = pd.Timestamp(date).tz_localize(zone).tz_convert("UTC")
    return pd.DatetimeIndex(midnight + pd.to_timedelta(ts, unit="ns")).as_unit("ns")


def venue_time_zone(metadata: dict[str, Any]) -> str:
    """The time zone of the venue the data comes from: the events' own zone when it
    is not UTC (LOBSTER: New York), Chicago for a CME futures contract read from
    DBN, else UTC."""
    zone = str(metadata.get("time_zone") or "UTC")
    if zone != "UTC":
        return zone
    from mbosim.data.contracts import contract_for

    if metadata.get("source") == "dbn" and contract_for(str(metadata.get("instrument") or "")) is not None:
        return "America/Chicago"
    return "UTC"


def readable_times(ts_ns: np.ndarray, metadata: dict[str, Any]) -> tuple[list[str | None], list[str]]:
    """Times of the events' clock as ISO 8601 text with ns: in UTC (None where the
    data has no date to place them) and in the venue's zone (`venue_time_zone`).
    Written as pandas writes them, without loading it (a run's span needs two)."""
    ts = [int(t) for t in np.asarray(ts_ns, np.int64)]
    zone = ZoneInfo(venue_time_zone(metadata))
    if metadata.get("time_zone", "UTC") != "UTC" and metadata.get("date") is None:
        # Only a clock time after midnight in the venue's zone.
        return [None] * len(ts), [_clock_time(t) for t in ts]
    offset = 0
    if metadata.get("time_zone", "UTC") != "UTC":
        midnight = dt.datetime.fromisoformat(str(metadata["date"])).replace(tzinfo=ZoneInfo(metadata["time_zone"]))
        offset = int(midnight.timestamp()) * 10**9
    utc = [_iso(t + offset, dt.timezone.utc).replace("+00:00", "Z") for t in ts]
    return utc, [_iso(t + offset, zone) for t in ts]


def _fraction(ns: int) -> str:
    if ns == 0:
        return ""
    return f".{ns // 1000:06d}" if ns % 1000 == 0 else f".{ns:09d}"


def _iso(epoch_ns: int, zone: dt.tzinfo) -> str:
    seconds, ns = divmod(epoch_ns, 10**9)
    text = dt.datetime.fromtimestamp(seconds, tz=zone).isoformat()  # whole seconds: no fraction
    return f"{text[:19]}{_fraction(ns)}{text[19:]}"


def _clock_time(ns_after_midnight: int) -> str:
    seconds, ns = divmod(ns_after_midnight, 10**9)
    days, seconds = divmod(seconds, 86_400)
    day = f"{days} days " if days else ""
    return f"{day}{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}{_fraction(ns)}"


def data_span(ts_ns: np.ndarray, metadata: dict[str, Any]) -> dict[str, Any]:
    """What a table of events covers: its ``rows``, its first and last receive
    times (``first_ns``, ``last_ns``, and readable in UTC and in the venue's
    ``time_zone``: ``first_utc`` ... ``last_local``) and the ``duration_s`` between
    them."""
    ts = np.asarray(ts_ns, np.int64)
    span: dict[str, Any] = {"rows": int(len(ts)), "time_zone": venue_time_zone(metadata)}
    if len(ts) == 0:
        return span
    first, last = int(ts[0]), int(ts[-1])
    utc, local = readable_times(np.array([first, last]), metadata)
    span.update(first_ns=first, last_ns=last, first_utc=utc[0], last_utc=utc[1], first_local=local[0],
                last_local=local[1], duration_s=(last - first) / 1e9)
    return span


def duration_text(seconds: float) -> str:
    """A length of time for people: 1 h 02 min, 30 min 05 s, 2.0 s, 350 ms."""
    if seconds != seconds:  # NaN
        return "n/a"
    if seconds < 1:
        return f"{seconds * 1e3:.0f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} µs"
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, second = divmod(int(round(seconds)), 60)
    hours, minute = divmod(minutes, 60)
    return f"{hours} h {minute:02d} min" if hours else f"{minute} min {second:02d} s"


def span_text(span: dict[str, Any]) -> str:
    """One line that says what the data covered (from `data_span`, with the
    backtest's ``trading_s`` when there)."""
    if not span.get("rows"):
        return "no rows"

    def short(stamp: str | None) -> str | None:  # ms are enough to read
        if stamp is None:
            return None
        date, _, clock = stamp.partition("T")
        clock = clock.rstrip("Z")
        for sign in ("+", "-"):
            clock = clock.split(sign)[0]
        whole, _, fraction = clock.partition(".")
        return f"{date} {whole}.{(fraction + '000')[:3]}" if clock else stamp

    def between(first: str | None, last: str | None) -> str:  # the date once when it does not change
        first, last = short(first), short(last)
        if first and last and " " in first and first.split(" ")[0] == last.split(" ")[0]:
            last = last.split(" ")[1]
        return f"{first} to {last}"

    zone = span["time_zone"]
    local = f"{between(span['first_local'], span['last_local'])} {zone}"
    if span.get("first_utc") is not None and zone != "UTC":
        where = f"{between(span['first_utc'], span['last_utc'])} UTC ({local})"
    elif span.get("first_utc") is not None:
        where = f"{between(span['first_utc'], span['last_utc'])} UTC"
    else:
        where = local
    text = f"{where}: {duration_text(span['duration_s'])}, {span['rows']:,} rows"
    if "trading_s" in span:
        text += f", continuous trading {duration_text(span['trading_s'])}"
    return text
