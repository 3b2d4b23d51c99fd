"""What a depth feed of N levels shows of recorded MBO events: `to_l2`.

The recorded book is replayed in C++ exactly as the simulator keeps it; the
feed is judged at event ends, as a venue publishes whole events."""

from __future__ import annotations

import numbers
from typing import Final, Literal, overload


from mbosim import _simcore
from mbosim.data.events import Events
from mbosim.data.l2 import L2Events, MbpRecords

__all__ = ["to_l2"]

_FORMS: Final = ("updates", "mbp")
_PROBLEMS: Final = {1: "has an unknown action", 2: "has a side other than B or A",
                    3: "is an execution with an unknown side", 4: "has a size that is not positive",
                    5: "goes back in time"}


def check_levels(levels: object) -> int:
    """``levels`` as an int from 1 to 255, or ValueError."""
    if isinstance(levels, bool) or not isinstance(levels, numbers.Integral) or not 1 <= levels <= 255:
        raise ValueError(f"levels must be an integer from 1 to 255, not {levels!r}")
    return int(levels)


@overload
def to_l2(events: Events, levels: int = 10, *, form: Literal["updates"] = "updates") -> L2Events: ...
@overload
def to_l2(events: Events, levels: int = 10, *, form: Literal["mbp"]) -> MbpRecords: ...


def to_l2(events: Events, levels: int = 10, *, form: str = "updates") -> L2Events | MbpRecords:
    """What a depth feed of ``levels`` levels per side shows of MBO ``events``.

    ``form="updates"`` (an `L2Events`): at the end of every event (`Flag.LAST`,
    and every row received in the same nanosecond), each level of the top
    ``levels`` that changed, with its new total size, its index and its order
    count, and each level that left the window (size 0); before them, the
    event's trade prints (the recorded trades with a side, with their aggressor
    side; in a stream without such trades, as LOBSTER's, its executions, hidden
    ones too, at the opposite side); a clear (R) row where the recorded book is
    cleared. Rebuilt, it is the recorded book's top ``levels`` at every event end.

    ``form="mbp"`` (an `MbpRecords`): Databento's MBP-1 / MBP-10 shape: one
    record per recorded add, cancel or modify at a level inside the window
    before or after it, per trade print and per clear, each with the window of
    both sides after it (see `MbpRecords`).

    The book is the recording: adds, cancels, modifies and clears as the
    simulator replays them (a cancel of an order never seen arrive takes size
    from before the recording). Raises ValueError for a stream the simulator
    refuses, naming the first bad row.
    """
    if isinstance(events, L2Events):
        raise TypeError("events are already level-2 (L2Events); to_l2 derives them from MBO Events")
    if not isinstance(events, Events):
        raise TypeError(f"events must be Events, not {type(events).__name__}")
    depth = check_levels(levels)
    if form not in _FORMS:
        raise ValueError(f"form must be one of {list(_FORMS)}, not {form!r}")
    first, _, _ = _simcore.survey_stream(events.ts_ns, events.action, events.side, events.price_ticks, events.size)
    for code, what in _PROBLEMS.items():
        if first[code] >= 0:
            raise ValueError(f"event row {first[code]} {what}")
    columns = (events.ts_ns, events.action, events.side, events.price_ticks, events.size, events.order_id,
               events.flags, events.ts_event)
    meta = {"source": events.source, "instrument": events.instrument, "tick_size": events.tick_size,
            "time_zone": events.time_zone, "instrument_id": events.instrument_id, "date": events.date}
    if form == "mbp":
        return MbpRecords(**_simcore.derive_mbp(*columns, depth), levels=depth, **meta)
    rows = _simcore.derive_l2(*columns, depth)
    return L2Events(**rows, levels=depth, **meta)


