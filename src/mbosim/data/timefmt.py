"""Times of the events' clock for people: as text, and as UTC timestamps."""

from __future__ import annotations

import datetime as dt
from typing import TYPE_CHECKING, Any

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
