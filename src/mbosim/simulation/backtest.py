"""The backtest: a strategy over a replay of recorded events, with latency, fees
and accounting in currency.

The replay, the stops and the bookkeeping (fills, fees, markouts, the equity
curve) run in C++; a strategy is called only when something it listens to
happens. An interpreted `Strategy` is called back in Python at each such stop; a
compiled one (`mbosim.compiled.CompiledStrategy`) runs inside the replay, with no
return to the interpreter until the end.

The strategy is called only where the recorded book is whole: after the last
record of an event (`Flag.LAST`) and after every row received at the same
nanosecond. A stop that falls inside an event (a fill, a timer) is carried to
its end. Calls come in time order; at one time the strategy hears of its fills
first, then of the book, then of its timers. It hears of a change of the best
bid or ask ``feed_ns`` after it happened and sees the book as it was then; of a
fill of ours or a change of our order's state ``response_ns`` after the venue
made it, but never before the recorded row that made it was received.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from mbosim import _simcore
from mbosim.analysis import Result, RunRecords, make_result
from mbosim.data import Events, L2Events
from mbosim.data.contracts import contract_for
from mbosim.data.timefmt import data_span, format_time
from mbosim.simulation.context import Context
from mbosim.simulation.l2_simulator import L2Simulator
from mbosim.simulation.queue_model import QueueModel
from mbosim.simulation.queue_model import queue_model as _queue_model
from mbosim.simulation.records import EQUITY_SAMPLE_DTYPE
from mbosim.simulation.registry import strategy_code
from mbosim.simulation.simulator import Simulator
from mbosim.simulation.strategies import Strategy
from mbosim.types import INT64_MAX, MARKOUT_HORIZONS_NS, Clock, Fees, Fill, Latency, Listen

__all__ = ["backtest", "check_settings", "contract_multiplier"]

# What the loop's next() returns.
_START, _BOOK, _FILL, _TIMER, _END, _QUEUE, _DONE = range(7)
_CALLBACK_NAMES = ("on_start", "on_book", "on_fill", "on_timer", "on_end", "on_queue")
MAX_ACTIONS_PER_CALL = 10_000  # a strategy that sends more in one call is stopped
# Beyond this, values of positions are no longer numbers a result can hold (the
# largest multiplier of a listed contract is 1.25e7, 6J's).
MULTIPLIER_MAX = 1e9
CROSSED_REFUSED = 0.5  # share of trading time with a locked or crossed book beyond which LOBSTER is refused
# Rows a compiled run goes between returns to Python (progress, Ctrl-C): a few ms.
_ROW_BUDGET = 1 << 16


class _NoBar:
    """What a run without a progress bar updates: nothing (a disabled tqdm bar
    would still make a process-wide lock)."""

    def update(self, rows: int) -> None:
        pass

    def close(self) -> None:
        pass


def _progress_bar(rows: int, progress: bool | None) -> Any:
    if progress is False:
        return _NoBar()
    from tqdm import tqdm  # type: ignore[import-untyped]

    return tqdm(total=rows, unit="rows", unit_scale=True, leave=False, disable=None if progress is None else False)


def check_settings(latency: Latency, fees: Fees, multiplier: float | None, equity_interval_ns: int,
                   seed: int) -> None:
    """Raises on settings `backtest` refuses; a sweep checks them once before its runs."""
    if not isinstance(latency, Latency):
        raise TypeError(f"latency must be Latency, not {type(latency).__name__}")
    if not isinstance(fees, Fees):
        raise TypeError(f"fees must be Fees, not {type(fees).__name__}")
    if multiplier is not None and (isinstance(multiplier, bool) or not isinstance(multiplier, numbers.Real)
                                   or not math.isfinite(multiplier) or multiplier <= 0):
        raise ValueError(f"multiplier must be a positive number, not {multiplier!r}")
    if multiplier is not None and multiplier > MULTIPLIER_MAX:
        raise ValueError(f"multiplier must be at most {MULTIPLIER_MAX:g} (currency per price unit per unit held), "
                         f"not {multiplier!r}")
    if isinstance(equity_interval_ns, bool) or not isinstance(equity_interval_ns, numbers.Integral) \
            or not 1 <= equity_interval_ns <= INT64_MAX:
        raise ValueError(f"equity_interval_ns must be a positive integer, not {equity_interval_ns!r}")
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 0 <= seed < 2**64:
        raise ValueError(f"seed must be a non-negative integer, not {seed!r}")


def _overrides(strategy: object, name: str) -> bool:
    return getattr(type(strategy), name) is not getattr(Strategy, name)


def listen_flags(strategy: object, has: Callable[[str], bool]) -> int:
    """What the strategy listens to, as the loop's flags: its ``listen``, or for
    None what its callbacks imply (``on_book``: the touch's prices; ``on_queue``:
    our queues). ``has(name)``: whether it has that callback."""
    listen = getattr(strategy, "listen", None)
    name = strategy.strategy_name()  # type: ignore[attr-defined]
    if listen is None:
        return int((Listen.TOUCH_PRICE if has("on_book") else Listen.NONE)
                   | (Listen.QUEUE if has("on_queue") else Listen.NONE))
    if isinstance(listen, bool) or not isinstance(listen, (Listen, numbers.Integral)) \
            or not 0 <= int(listen) <= int(Listen.book() | Listen.QUEUE):
        raise ValueError(f"{name}: listen must be Listen flags (Listen.TOUCH_PRICE | Listen.QUEUE, say) or None, "
                         f"not {listen!r}")
    flags = Listen(int(listen))
    if flags & Listen.book() and not has("on_book"):
        heard = " | ".join(f"Listen.{flag.name}" for flag in Listen if flag and flag & Listen.book() & flags)
        raise ValueError(f"{name}: listens to {heard} but has no on_book to hear it")
    if flags & Listen.QUEUE and not has("on_queue"):
        raise ValueError(f"{name}: listens to Listen.QUEUE but has no on_queue to hear it")
    return int(flags)


def contract_multiplier(events: Events | L2Events) -> tuple[float, str | None]:
    """(the multiplier of the events' instrument, the contract root it comes from):
    a CME futures symbol that `mbosim._contracts` knows gives its contract's
    multiplier (ESH4: 50); anything else 1 (shares), with root None."""
    contract = contract_for(events.instrument)
    return (float(contract.multiplier), contract.root) if contract is not None else (1.0, None)


def backtest(events: Events | L2Events, strategy: Strategy, *, latency: Latency = Latency(), fees: Fees = Fees(),
             multiplier: float | None = None, equity_interval_ns: int = 1_000_000_000, seed: int = 0,
             progress: bool | None = None, clock: Clock | str = Clock.EXCHANGE,
             allow_crossed_book: bool = False, debug: bool = False,
             queue_model: QueueModel | str | None = None) -> Result:
    """Runs `strategy` over a replay of `events`; returns its fills, orders, equity
    curve, summary and markouts.

    ``strategy``: a `Strategy` (called back in Python) or a compiled strategy
    (`mbosim.compiled.CompiledStrategy`, run inside the replay). ``latency``:
    entry, feed and response delays (`Latency`). ``fees``: per fill (`Fees`).
    ``multiplier``: currency per quote unit per unit of position (ES: 50; shares:
    1), so one tick is worth ``events.tick_size * multiplier``; None takes the
    contract's from the instrument's symbol when it is a CME future mbosim knows,
    else 1 (``settings["multiplier_from"]`` says which).
    ``equity_interval_ns``: the equity curve's clock (a sample at each tick where
    something changed). ``seed``: draws of sampled latencies; a backtest is
    deterministic for a given seed. ``progress``: a progress bar with rows per
    second (None: only when output is a terminal). ``clock``: what sequences our
    actions against the recorded rows (`Clock`; see `Simulator`). ``debug``: a
    compiled strategy runs a checked build (array bounds checked, an out-of-bounds
    index raises), compiled and cached apart from the plain one.

    Level-2 events (`L2Events`) run at the level-2 venue (`L2Simulator`): our
    orders' places in the queues are estimated by ``queue_model`` (a `QueueModel`,
    a name such as ``"power3:3"``, or a fitted model's JSON file; default
    ``"risk_averse"``). MBO events have exact queues: a queue model is refused
    there (``mbosim.to_l2(events)`` gives their level-2 view).

    A LOBSTER file whose replayed book is locked or crossed more than half of
    continuous trading time (a level-1 message file without its orderbook file,
    say) cannot carry a result: ValueError, unless ``allow_crossed_book``. The
    summary's ``book_crossed_share`` tells it for every file.
    """
    started = time.perf_counter()
    level2 = isinstance(events, L2Events)
    if not level2 and not isinstance(events, Events):
        raise TypeError(f"events must be Events or L2Events, not {type(events).__name__}")
    if len(events) == 0:
        raise ValueError("events has no rows to replay")
    if not level2 and queue_model is not None:
        raise ValueError("queue_model applies to level-2 data; these events are MBO, whose queues are exact "
                         "(mbosim.to_l2(events) gives their level-2 view)")
    model = _queue_model(queue_model if queue_model is not None else "risk_averse") if level2 else None
    compiled = _is_compiled(strategy)
    if not compiled and not isinstance(strategy, Strategy):
        raise TypeError(f"strategy must be a Strategy or a compiled strategy, not {type(strategy).__name__}")
    check_settings(latency, fees, multiplier, equity_interval_ns, seed)
    kernels = strategy.compiled_callbacks(debug=bool(debug)) if compiled else None  # type: ignore[union-attr]
    sim: Simulator | L2Simulator = (L2Simulator(events, queue_model=model, clock=clock) if level2  # type: ignore[arg-type]
                                    else Simulator(events, clock=clock))  # type: ignore[arg-type]
    if multiplier is None:
        multiplier, root = contract_multiplier(events)
        multiplier_from = f"the {root} contract" if root is not None else "default"
    else:
        multiplier, multiplier_from = float(multiplier), "given"
    tick_value = events.tick_size * multiplier
    price_step = sim.price_step or 1  # the step between the prices recorded orders were placed at
    has = kernels.listens if kernels is not None else (lambda name: _overrides(strategy, name))
    listen = listen_flags(strategy, has)
    listen_fill = has("on_fill")
    view_levels = int(getattr(strategy, "view_levels", 10))
    core = _simcore.BacktestCore(
        sim._core, latency.entry_ns, list(latency.entry_samples_ns or ()), int(seed), latency.feed_ns,
        latency.response, [fees.maker_per_unit, fees.taker_per_unit, fees.maker_bps, fees.taker_bps], tick_value,
        int(equity_interval_ns), list(MARKOUT_HORIZONS_NS.values()), listen, listen_fill, view_levels,
        MAX_ACTIONS_PER_CALL, events.tick_size, multiplier, price_step)
    setup_s = time.perf_counter() - started

    started = time.perf_counter()
    bar = _progress_bar(len(events), progress)
    try:
        if kernels is not None:
            callback_s = _run_compiled(core, sim, strategy, kernels, bar, events)
        else:
            ctx = Context(core, sim, events, multiplier, price_step)
            callback_s = _run_interpreted(core, sim, strategy, ctx, bar)
    finally:
        bar.close()
    loop_s = time.perf_counter() - started

    started = time.perf_counter()
    counts = core.counts()
    settings = {
        "latency": {"entry_ns": latency.entry_ns, "feed_ns": latency.feed_ns, "response_ns": latency.response,
                    "entry_samples_ns": None if latency.entry_samples_ns is None
                    else list(latency.entry_samples_ns)},
        "fees": dataclasses.asdict(fees), "multiplier": multiplier, "multiplier_from": multiplier_from,
        "equity_interval_ns": int(equity_interval_ns),
        "seed": int(seed), "clock": Clock(clock).value, "price_step": int(price_step)}
    if model is not None:
        settings["queue_model"] = str(model)
    metadata = {**events.metadata(), "span": data_span(events.ts_ns, events.metadata())}
    result = make_result(_records(sim, core), metadata=metadata, strategy=strategy.strategy_name(),
                         params=strategy.params(), settings=settings, counts=counts, rows=len(events),
                         code=strategy_code(type(strategy)))
    result.run_info.update({"setup_s": setup_s, "loop_s": loop_s, "callback_s": callback_s,
                            "stops": counts["stops"], "tables_s": time.perf_counter() - started})
    crossed = result.summary["book_crossed_share"]
    if events.source == "lobster" and crossed > CROSSED_REFUSED and not allow_crossed_book:
        raise ValueError(f"{events.instrument}: the replayed book is locked or crossed {crossed:.1%} of continuous "
                         "trading time, so the file cannot carry a backtest (a level-1 message file without "
                         "its orderbook file, or a window too shallow); allow it with allow_crossed_book=True "
                         "(--allow-crossed-book)")
    return result


def _records(sim: Simulator | L2Simulator, core: Any) -> RunRecords:
    """What the loop booked, as arrays over its memory."""
    return RunRecords(
        fills=sim.fills(), fees=np.frombuffer(core.fill_fees(), np.float64),
        told_ns=np.frombuffer(core.fill_told_ns(), np.int64),
        marks=np.frombuffer(core.marks(), np.float64).reshape(-1, len(MARKOUT_HORIZONS_NS)),
        samples=np.frombuffer(core.samples(), EQUITY_SAMPLE_DTYPE), orders=sim.order_log(),
        trading_ns=sim._core.trading_ns(), crossed_ns=sim._core.crossed_ns())


def _is_compiled(strategy: object) -> bool:
    compiled = getattr(type(strategy), "compiled_callbacks", None)
    return compiled is not None and callable(compiled)


def _run_interpreted(core: Any, sim: Simulator | L2Simulator, strategy: Strategy, ctx: Context, bar: Any) -> float:
    """Calls the strategy back at every call the loop asks for; returns the time in callbacks."""
    next_call, fill_at, cursor = core.next, core.fill_at, sim._core.cursor
    on_start, on_book, on_fill = strategy.on_start, strategy.on_book, strategy.on_fill
    on_timer, on_end, on_queue = strategy.on_timer, strategy.on_end, strategy.on_queue
    clock = time.perf_counter
    spent = 0.0
    calls = 0
    shown = 0
    while True:
        kind = next_call()
        if kind == _DONE:
            break
        started = clock()
        try:
            if kind == _BOOK:
                on_book(ctx)
            elif kind == _QUEUE:
                on_queue(ctx)
            elif kind == _FILL:
                order_id, ts, side, price, size, maker, fee = fill_at(core.told_fill())
                on_fill(ctx, Fill(order_id, ts, chr(side), price, size, bool(maker), fee))
            elif kind == _TIMER:
                on_timer(ctx)
            elif kind == _START:
                on_start(ctx)
            else:
                on_end(ctx)
        except Exception as exc:
            if hasattr(exc, "add_note"):  # Python 3.11+: say where, as for a compiled strategy
                exc.add_note(f"in {strategy.strategy_name()}.{_CALLBACK_NAMES[kind]} at "
                             f"{format_time(core.call_ns(), ctx._events)}")
            raise
        spent += clock() - started
        calls += 1
        if not calls & 255:
            row = cursor()
            bar.update(row - shown)
            shown = row
    bar.update(cursor() - shown)
    return spent


def _run_compiled(core: Any, sim: Simulator | L2Simulator, strategy: Any, kernels: Any, bar: Any,
                  events: Events | L2Events) -> float:
    """Runs the compiled callbacks inside the replay, coming back only to show
    progress (and so to let Ctrl-C in)."""
    from mbosim.simulation.compiled._build import catching_raises

    state = strategy.initial_state()
    shown = 0
    with catching_raises(core) as run:
        while True:
            status = core.run_compiled(kernels.addresses, state.ctypes.data, _ROW_BUDGET)
            row = sim._core.cursor()
            bar.update(row - shown)
            shown = row
            if status == 1:
                break
            if status < 0:
                name = _CALLBACK_NAMES[core.call_kind()]
                where = f"{strategy.strategy_name()}.{name} at {format_time(core.call_ns(), events)}"
                if status == -3:
                    raised = run["raised"]
                    raise RuntimeError(f"{where}: raised {type(raised).__name__}: {raised}") from raised
                reason = core.take_error()
                if status == -1:
                    raise ValueError(f"{where}: {reason}")
                raise RuntimeError(f"{where}: the callback {reason}")
    strategy.final_state = state
    return math.nan  # inside the replay: not measured apart
