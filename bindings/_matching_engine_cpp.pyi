"""Queue-aware order book for one instrument (C++ engine). Not thread-safe.

Every argument is positional. Prices are integer ticks, sizes 32-bit integers,
times integer nanoseconds. Sides are one character: "B" is the bid, any other the ask.
"""

from typing import final

from typing_extensions import Buffer

@final
class FillRow:
    """One fill of an own order; only the engine makes them."""

    @property
    def order_id(self) -> int: ...
    @property
    def side(self) -> str: ...
    @property
    def price_ticks(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def ts_ns(self) -> int: ...

@final
class MatchingEngineCpp:
    def __init__(self) -> None: ...
    def apply_event(
        self, ts_ns: int, action: str, side: str, price_ticks: int, size: int, order_id: int, /
    ) -> list[FillRow]:
        """Applies one recorded "add", "cancel", "modify" or "trade"; returns own fills."""
    def apply_events_batch(
        self, ts_ns: Buffer, action: Buffer, side: Buffer, price_ticks: Buffer, size: Buffer,
        order_id: Buffer, /
    ) -> list[FillRow]:
        """Applies every row of six columns (formats q, B, B, q, i, q); returns own fills."""
    def apply_events_batch_with_marks(
        self, ts_ns: Buffer, action: Buffer, side: Buffer, price_ticks: Buffer, size: Buffer,
        order_id: Buffer, /
    ) -> tuple[list[FillRow], bytes, bytes]:
        """As apply_events_batch, plus (mark_ts_ns, mark_bid_plus_ask) as little-endian int64 bytes."""
    def apply_events_until_fill(
        self, ts_ns: Buffer, action: Buffer, side: Buffer, price_ticks: Buffer, size: Buffer,
        order_id: Buffer, /
    ) -> tuple[int, list[FillRow]]:
        """Applies rows up to the first that fills an own order: (rows_applied, its fills)."""
    def place_limit(
        self, side: str, price_ticks: int, size: int, time_in_force: str, /
    ) -> tuple[int, list[FillRow]]:
        """Matches at once; with "GTC" the rest rests: (order_id or -1, fills)."""
    def place_market(self, side: str, size: int, /) -> list[FillRow]:
        """Walks the opposite side from the best price; any remainder is dropped."""
    def cancel(self, order_id: int, /) -> bool:
        """Withdraws a resting own order; False when none has that id."""
    def book_top(self) -> tuple[int, int]:
        """(best_bid, best_ask), -1 for an empty side."""
    def book_depth(self, n: int, /) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """(bids, asks): up to n (price_ticks, size) levels per side, best first."""
    def position(self) -> int:
        """Net position from all own fills."""
    def advance_time(self, ts_ns: int, /) -> None:
        """Moves the clock forward; an earlier time raises RuntimeError."""
    def own_orders(self) -> list[tuple[int, str, int, int, int]]:
        """Resting own orders in id order: (order_id, side, price_ticks, size, size_ahead)."""
