"""The order-overlay simulator: the recorded book never drifts, and our orders
wait their turn in its real queues.

The market book is the recording. It changes only by recorded adds, cancels,
modifies and clears; our orders never remove or reduce recorded orders (no market
impact). A resting order of ours stands behind every recorded order that was at
its price when it became active, and ahead of every later one; orders from before
the recording began count as ahead of it. Recorded cancels and reductions of the
orders ahead move it forward (a cancel naming an order never seen arrive takes
from those older orders only: size the stream never explained, then the orders of
the starting snapshot, front first; never from an order seen arriving); a recorded modify that raises an order's size at the
same price sends that order to the back (CME and Nasdaq; ``size_increase_loses_priority``).

Our resting orders are filled by:

- a recorded fill (F) of an order queued behind ours at our price, or of any order
  at a price worse than ours for the aggressor: the aggressor would have reached
  us first. A fill naming an order we never saw arrive counts where its level
  holds orders from before the recording (size the stream never explained, or the
  orders of a starting snapshot), or where the same event takes the executed size
  off that order (a cancel or modify of it follows, as in every LOBSTER
  execution): it is one of those, ahead of ours. Other such fills name the
  aggressor's own order (some venues report it) and reach nobody.
  A fill flagged HIDDEN (a hidden order, behind every displayed one) reaches our
  orders at its price too;
- a recorded trade (T) in a stream that names no executed orders (no F rows at
  all): it takes from the front, the size ahead of us first;
  (a fill or trade without a side, such as an auction's, reaches nobody);
- a recorded add, move or size increase on the other side at or through our
  price: it would have traded with us, at that row. It still rests as recorded;
  what it gave us stays given for its life (through its moves, aggressive ones
  included, and its new sizes), so only what it has beyond that can fill us.
  Whether it is matchable is judged at the end of its event (`Flag.LAST`, and
  every row received in the same nanosecond), read ahead from its row: an order
  that then still rests locking or crossing the recorded book fills nothing,
  since the venue is not matching (a pre-open or an auction) or it would have
  traded at once; one gone by then is judged by the book it met. Inside an event
  the book can be locked for a moment (self-match prevention cancels the
  aggressor's own resting order after its remainder is shown; an aggressor's
  remainder is shown before the cancel of the order it filled), and such an
  order does fill us. Its fills belong to the row that made them: a later
  execution in the same event, or our cancel reaching the venue after that row,
  comes after them;

One execution's volume (or one crossing order's size) is shared by our orders in
price-then-time priority and never fills more than it had. An aggressor that
executes against recorded orders and rests its remainder through our price
reaches us both ways: by the executions behind or through us, and by the
remainder, less what its earlier resting self gave us. Our aggressive orders
(a limit that crosses, market, IOC, FOK) take displayed size best price first;
what they take at a level is not available to the next one until the recording
changes that level. Post-only orders that would take are rejected. Our
own orders never trade with each other: by default the resting one is cancelled
(``self_trade="cancel_incoming"`` cancels the incoming order's remainder instead).

Every action takes effect ``latency_ns`` after it is sent (the simulator's
``entry_latency_ns`` unless given); recorded rows in between still apply, so a
cancel can lose the race with a fill. Two clocks: we send at the receive clock
(`Events.ts_ns`, when the capture saw the rows we have seen), and the venue
processes our action at that time plus the latency. With ``clock="exchange"``
(the default) it goes before the first recorded row the venue processed at that
time or later (`Events.ts_event`, taken as a running maximum so that a row never
goes before one the stream put ahead of it): rows we have not received yet but
the venue had already processed come first. With ``clock="receive"`` it goes
before the first row received at that time or later, as if the feed had no
delay. An action due at a row's time goes before that row. An action sent with
no latency takes effect inside the call that sends it (its fills are there when
the call returns), after any action still waiting that is due no later, unless,
on the venue's clock, recorded rows not yet received come before it. Fills carry the times (both clocks) of the row or action that
made them, and passive fills the row of the execution and the recorded size
that was queued ahead of ours.
"""

from __future__ import annotations

import numpy as np

from mbosim import _simcore
from mbosim.data import Events, Side
from mbosim.simulation.arguments import side_code, whole
from mbosim.simulation.records import FILL_DTYPE
from mbosim.simulation.venue import Venue, venue_rules
from mbosim.types import CLOCK_CODE, INT64_MAX, Clock, QueueEntry, SelfTrade

__all__ = ["Simulator", "survey"]



# What the simulator refuses in a stream, by the code of its survey, in the order they are told.
_PROBLEMS = {1: "has an unknown action", 2: "has a side other than B or A",
             3: "is an execution with an unknown side", 4: "has a size that is not positive", 5: "goes back in time"}


def survey(events: Events) -> tuple[bool, int]:
    """(the stream names executed orders: it has fills, the price step of its
    adds and modifies, 0 for none); ValueError naming the first bad row of a
    stream the simulator cannot replay faithfully."""
    first, has_fills, step = _simcore.survey_stream(events.ts_ns, events.action, events.side, events.price_ticks,
                                                    events.size)
    for code, what in _PROBLEMS.items():
        if first[code] >= 0:
            raise ValueError(f"event row {first[code]} {what}")
    return bool(has_fills), int(step)


class Simulator(Venue):
    """Replays `Events` with our own orders as an overlay on the recorded queues.

    ``entry_latency_ns``: default delay between sending an action and its effect.
    ``self_trade``: `SelfTrade` rule (default: cancel our resting order).
    ``size_increase_loses_priority``: a recorded modify that raises an order's size
    at the same price sends it to the back (default, as CME and Nasdaq do).
    ``trades_fill``: recorded trades fill our orders from the front of the queue;
    by default only when the stream names no executed order (has no F rows).
    ``clock``: `Clock` that sequences our actions against the rows ("exchange",
    the venue's ``ts_event``, by default; "receive": ``ts_ns``).

    The replay runs in C++ between calls of `run`, which stops at the first of: an
    own fill, a change of the market's best bid or ask, a given time, or the end.
    Not thread-safe.
    """

    def __init__(self, events: Events, *, entry_latency_ns: int = 0,
                 self_trade: SelfTrade | str = SelfTrade.CANCEL_RESTING,
                 size_increase_loses_priority: bool = True, trades_fill: bool | None = None,
                 clock: Clock | str = Clock.EXCHANGE, ladder_window: int = 1 << 15) -> None:
        if not isinstance(events, Events):
            raise TypeError(f"events must be Events, not {type(events).__name__}")
        has_fills, self.price_step = survey(events)
        self.entry_latency_ns = whole("entry_latency_ns", entry_latency_ns, 0, INT64_MAX)
        rule, sequence = venue_rules(self_trade, clock, ladder_window)
        if trades_fill is None:
            trades_fill = not has_fills
        self.events = events
        self.self_trade = rule
        self.trades_fill = bool(trades_fill)
        self.clock = sequence
        self._core = _simcore.SimCore(
            events.ts_ns, events.action, events.side, events.price_ticks, events.size, events.order_id,
            events.flags, events.ts_event, 0 if rule is SelfTrade.CANCEL_RESTING else 1,
            bool(size_increase_loses_priority), self.trades_fill, CLOCK_CODE[sequence], ladder_window)
        self._start()
        self._cash_ticks = 0
        self._cash_counted = 0

    # ---- accounting and queues ---------------------------------------------------------

    @property
    def cash_ticks(self) -> int:
        """Cash in price ticks times size: sells minus buys (fees not included)."""
        count = self._core.fill_count()
        if count > self._cash_counted:
            new = np.frombuffer(self._core.fills(self._cash_counted), FILL_DTYPE)
            signed = np.where(new["side"] == ord("B"), -1, 1) * new["size"].astype(np.int64)
            self._cash_ticks += int(np.dot(signed, new["price_ticks"]))
            self._cash_counted = count
        return self._cash_ticks

    def queue(self, side: str | Side, price_ticks: int) -> list[QueueEntry]:
        """The recorded queue at one level, front first, with our resting orders in their places."""
        return [QueueEntry(*row) for row in self._core.queue_at(side_code(side), int(price_ticks))]

    def book_hash(self) -> int:
        """A hash of the market book's levels: equal books hash alike."""
        return self._core.book_hash()
