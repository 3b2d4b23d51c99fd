"""Column reader of the batch methods: accepted buffers, every refusal and its order.

A refused batch must leave the engine exactly as it was (book, own orders,
position and clock) and must release every buffer view it took, whichever
column was refused.
"""

import array
import sys

import numpy as np
import pytest

from conftest import FIRST_OWN_ID, add, assert_clock, fill_tuples, snapshot

COLUMNS = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
FORMATS = ("q", "B", "B", "q", "i", "q")
NUMPY_DTYPES = (np.longlong, np.uint8, np.uint8, np.longlong, np.int32, np.longlong)
DRIVERS = ("apply_events_batch", "apply_events_batch_with_marks", "apply_events_until_fill")

CLOCK = 1_000

# Rows that would change every part of the busy engine if they were applied: a new
# bid level, a new ask level, a trade that fills the resting own buy order and
# clears its level, and a later clock.
ROWS = [
    (5_000, "A", "B", 99, 7, 700),
    (5_001, "A", "A", 104, 6, 701),
    (5_002, "T", "B", 100, 10, 0),
    (5_003, "C", "A", 102, 1, 3),
    (5_004, "M", "B", 99, 9, 700),
]
N = len(ROWS)


def numpy_columns(rows):
    """The six columns of rows as NumPy arrays with exactly the accepted formats."""
    cols = list(zip(*rows)) if rows else [()] * 6
    out = []
    for values, dtype in zip(cols, NUMPY_DTYPES):
        if dtype is np.uint8:
            values = [ord(v) for v in values]
        out.append(np.array(values, dtype=dtype))
    return out


def array_columns(rows):
    """The same columns as array.array objects, which refuse to grow while exported."""
    return [array.array(fmt, col.tolist()) for fmt, col in zip(FORMATS, numpy_columns(rows))]


def call(engine, cols, driver="apply_events_batch"):
    return getattr(engine, driver)(*cols)


def with_column(cols, index, value):
    cols = list(cols)
    cols[index] = value
    return cols


@pytest.fixture
def busy(engine):
    """Two-sided book, a partly filled own buy resting at 100, position 1, clock CLOCK."""
    add(engine, 1, 5, price=100, side="B")
    own, fills = engine.place_limit("B", 100, 4, "GTC")
    assert (own, fills) == (FIRST_OWN_ID, [])
    add(engine, 2, 2, price=100, side="B")
    add(engine, 3, 4, price=102, side="A")
    fills = engine.apply_event(10, "trade", "B", 100, 6, 0)
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 100, 1, 10)]
    engine.advance_time(CLOCK)
    return engine


def assert_untouched(engine, before):
    assert snapshot(engine) == before
    assert_clock(engine, CLOCK)


def test_busy_engine_state(busy):
    """The state every refusal below is compared with."""
    assert snapshot(busy) == (
        ([(100, 5)], [(102, 4)]),
        [(FIRST_OWN_ID, "B", 100, 3, 0)],
        1,
    )
    assert_clock(busy, CLOCK)


def test_good_rows_change_everything(busy):
    """The rows used in the refusals do change the engine when nothing is wrong."""
    before = snapshot(busy)
    fills = call(busy, numpy_columns(ROWS))
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 100, 3, 5_002)]
    assert snapshot(busy) == (([(99, 9)], [(102, 3), (104, 6)]), [], 4)
    assert snapshot(busy) != before
    assert_clock(busy, 5_004)


# --- refusals of a single column -------------------------------------------------

def _numpy_bad(kind, index, n=N):
    """A NumPy column for position index with one fault."""
    good = NUMPY_DTYPES[index]
    width = np.dtype(good).itemsize
    base = np.arange(2 * n, dtype=good)
    if kind == "2d":
        return np.zeros((n, 1), dtype=good)
    if kind == "0d":
        return np.array(1, dtype=good)
    if kind == "reversed":
        return base[:n][::-1]
    if kind == "step":
        return base[::2]
    if kind == "big-endian":
        return np.zeros(n, dtype=np.dtype(good).newbyteorder(">"))
    if kind == "structured":
        return np.zeros(n, dtype=np.dtype([("v", good)]))
    if kind == "wider":
        return np.zeros(n, dtype={1: np.uint16, 4: np.longlong, 8: np.complex128}[width])
    raise AssertionError(kind)


def _memoryview_bad(kind, index):
    """One-element strided views. NumPy exports a one-element array with the item
    size as its stride whatever the step of the view, so these come from
    memoryview slices, which report the step as it is."""
    src = np.arange(6, dtype=NUMPY_DTYPES[index])
    if kind == "reversed-1":
        return memoryview(src)[::-1][:1]
    if kind == "step-1":
        return memoryview(src)[::2][:1]
    raise AssertionError(kind)


WRONG_DTYPES_64 = {
    "int64-l": np.int64,  # reports "l" on Linux although it is 8 signed bytes
    "uint64": np.uint64,
    "float64": np.float64,
    "int32": np.int32,
}
WRONG_DTYPES_8 = {"int8-b": np.int8, "bool": np.bool_, "bytes-S1": "S1", "int16": np.int16}
WRONG_DTYPES_32 = {"int64-q": np.longlong, "uint32": np.uint32, "float32": np.float32,
                   "int16": np.int16}


def _single_column_cases():
    cases = []
    for index, name in enumerate(COLUMNS):
        for kind in ("2d", "0d"):
            cases.append(pytest.param(index, ("np", kind), f"{name} must be one-dimensional",
                                      id=f"{name}-{kind}"))
        for kind in ("reversed", "step"):
            cases.append(pytest.param(index, ("np", kind), f"{name} must be contiguous",
                                      id=f"{name}-{kind}"))
        for kind in ("reversed-1", "step-1"):
            cases.append(pytest.param(index, ("mv", kind), f"{name} must be contiguous",
                                      id=f"{name}-{kind}"))
        for kind in ("big-endian", "structured", "wider"):
            if kind == "big-endian" and FORMATS[index] == "B":
                continue  # a byte has no byte order
            cases.append(pytest.param(index, ("np", kind), f"{name} has the wrong dtype",
                                      id=f"{name}-{kind}"))
        wrong = {"q": WRONG_DTYPES_64, "B": WRONG_DTYPES_8, "i": WRONG_DTYPES_32}[FORMATS[index]]
        for label, dtype in wrong.items():
            cases.append(pytest.param(index, ("dtype", dtype), f"{name} has the wrong dtype",
                                      id=f"{name}-{label}"))
    for index in (1, 2):
        name = COLUMNS[index]
        cases.append(pytest.param(index, ("char", None), f"{name} has the wrong dtype",
                                  id=f"{name}-c"))
        cases.append(pytest.param(index, ("2d-mv", None), f"{name} must be one-dimensional",
                                  id=f"{name}-2d-memoryview"))
    for index in range(1, 6):
        name = COLUMNS[index]
        for rows in (N - 1, N + 1, 0):
            cases.append(pytest.param(index, ("len", rows), "batch columns must have equal length",
                                      id=f"{name}-length-{rows}"))
    return cases


def _make_bad(index, fault):
    kind, arg = fault
    if kind == "np":
        return _numpy_bad(arg, index)
    if kind == "mv":
        return _memoryview_bad(arg, index)
    if kind == "dtype":
        return np.zeros(N, dtype=arg)
    if kind == "char":
        return memoryview(b"A" * N).cast("c")
    if kind == "2d-mv":
        return memoryview(b"A" * (2 * N)).cast("B", (N, 2))
    if kind == "len":
        return numpy_columns(ROWS[:1] * arg)[index]
    raise AssertionError(kind)


@pytest.mark.parametrize("index, fault, message", _single_column_cases())
def test_bad_column_refused(busy, index, fault, message):
    bad = _make_bad(index, fault)
    before = snapshot(busy)
    with pytest.raises(ValueError) as info:
        call(busy, with_column(numpy_columns(ROWS), index, bad))
    assert str(info.value) == message
    assert_untouched(busy, before)


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize(
    "index, bad, message",
    [
        (0, np.zeros(N, dtype=np.int64), "ts_ns has the wrong dtype"),
        (2, np.zeros((N, 1), dtype=np.uint8), "side must be one-dimensional"),
        (4, np.arange(2 * N, dtype=np.int32)[::2], "size must be contiguous"),
        (5, np.zeros(N + 1, dtype=np.longlong), "batch columns must have equal length"),
    ],
    ids=["dtype", "dims", "contiguous", "length"],
)
def test_every_driver_refuses_bad_columns(busy, driver, index, bad, message):
    before = snapshot(busy)
    with pytest.raises(ValueError) as info:
        call(busy, with_column(numpy_columns(ROWS), index, bad), driver)
    assert str(info.value) == message
    assert_untouched(busy, before)


# --- order of the checks -----------------------------------------------------------

def _faults(**by_column):
    """Good columns with the named ones replaced."""
    cols = numpy_columns(ROWS)
    for name, value in by_column.items():
        cols[COLUMNS.index(name)] = value
    return cols


ORDER_CASES = {
    # Within one column: dimensions, then dtype, then stride, then length.
    "dims-before-dtype": (
        lambda: _faults(price_ticks=np.zeros((N, 1), dtype=np.float64)),
        "price_ticks must be one-dimensional",
    ),
    "dtype-before-stride": (
        lambda: _faults(side=np.arange(2 * N, dtype=np.int8)[::2]),
        "side has the wrong dtype",
    ),
    "stride-before-length": (
        lambda: _faults(order_id=np.arange(4 * N, dtype=np.longlong)[::2]),
        "order_id must be contiguous",
    ),
    "item-size-before-length": (
        lambda: _faults(size=np.zeros(N + 2, dtype=np.longlong)),
        "size has the wrong dtype",
    ),
    "l-before-length": (
        lambda: _faults(price_ticks=np.zeros(N - 1, dtype=np.int64)),
        "price_ticks has the wrong dtype",
    ),
    # Across columns: the first bad one in argument order is reported.
    "side-before-order-id": (
        lambda: _faults(side=np.zeros(N, dtype=np.int8), order_id=np.zeros(N, dtype=np.int64)),
        "side has the wrong dtype",
    ),
    "action-length-before-side-dtype": (
        lambda: _faults(action=b"A" * (N + 1), side=np.zeros(N, dtype=np.float64)),
        "batch columns must have equal length",
    ),
    # ts_ns sets the row count, so a short ts_ns is noticed at action, the first
    # column compared with it, before side's own fault.
    "short-ts-raised-at-action": (
        lambda: _faults(ts_ns=np.zeros(N - 1, dtype=np.longlong),
                        side=np.zeros(N, dtype=np.float64)),
        "batch columns must have equal length",
    ),
    "short-size": (
        lambda: _faults(size=np.zeros(N - 1, dtype=np.int32)),
        "batch columns must have equal length",
    ),
    "ts-dims-before-everything": (
        lambda: _faults(ts_ns=np.zeros((N, 1), dtype=np.longlong),
                        action=np.zeros(N, dtype=np.int8)),
        "ts_ns must be one-dimensional",
    ),
    "zero-rows-step-view": (
        lambda: [c[:0] for c in numpy_columns(ROWS)[:3]]
        + [memoryview(np.zeros(4, dtype=np.longlong))[::2][:0]]
        + [c[:0] for c in numpy_columns(ROWS)[4:]],
        "price_ticks must be contiguous",
    ),
}


@pytest.mark.parametrize("make, message", ORDER_CASES.values(), ids=ORDER_CASES.keys())
def test_first_failing_check_is_reported(busy, make, message):
    before = snapshot(busy)
    with pytest.raises(ValueError) as info:
        call(busy, make())
    assert str(info.value) == message
    assert_untouched(busy, before)


# --- accepted buffers ----------------------------------------------------------------

def _readonly(cols):
    for c in cols:
        c.flags.writeable = False
    return cols


ACCEPTED = {
    "numpy": lambda: numpy_columns(ROWS),
    "numpy-readonly": lambda: _readonly(numpy_columns(ROWS)),
    "numpy-frombuffer-bytes": lambda: [
        np.frombuffer(c.tobytes(), dtype=c.dtype) for c in numpy_columns(ROWS)
    ],
    "longlong-view-of-int64": lambda: [
        c.astype(np.int64).view(np.longlong) if c.dtype == np.longlong else c
        for c in numpy_columns(ROWS)
    ],
    "bytes": lambda: [c.tobytes() if c.dtype == np.uint8 else c for c in numpy_columns(ROWS)],
    "bytearray": lambda: [
        bytearray(c.tobytes()) if c.dtype == np.uint8 else c for c in numpy_columns(ROWS)
    ],
    "memoryview": lambda: [memoryview(c) for c in numpy_columns(ROWS)],
    "memoryview-of-bytes": lambda: [
        memoryview(c.tobytes()) if c.dtype == np.uint8 else c for c in numpy_columns(ROWS)
    ],
    "array-module": lambda: array_columns(ROWS),
    "contiguous-slice": lambda: [
        np.concatenate([c[:1], c, c[:1]])[1:-1] for c in numpy_columns(ROWS)
    ],
}


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("make", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_buffers_replay_the_rows(busy, make, driver):
    result = call(busy, make(), driver)
    fills = {
        "apply_events_batch": lambda: result,
        "apply_events_batch_with_marks": lambda: result[0],
        "apply_events_until_fill": lambda: result[1],
    }[driver]()
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 100, 3, 5_002)]
    if driver == "apply_events_until_fill":
        # Stopped at the filling trade: the last two rows are not applied.
        assert result[0] == 3
        assert snapshot(busy) == (([(99, 7)], [(102, 4), (104, 6)]), [], 4)
        assert_clock(busy, 5_002)
    else:
        assert snapshot(busy) == (([(99, 9)], [(102, 3), (104, 6)]), [], 4)
        assert_clock(busy, 5_004)


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize(
    "make",
    [
        lambda: numpy_columns([]),
        lambda: [b"" if f == "B" else array.array(f) for f in FORMATS],
    ],
    ids=["numpy", "bytes-and-array"],
)
def test_empty_columns_change_nothing(busy, make, driver):
    before = snapshot(busy)
    result = call(busy, make(), driver)
    assert result == {
        "apply_events_batch": [],
        "apply_events_batch_with_marks": ([], b"", b""),
        "apply_events_until_fill": (0, []),
    }[driver]
    assert_untouched(busy, before)


# --- objects that are not buffers, and exporters that fail ------------------------

@pytest.mark.parametrize("index", range(6), ids=COLUMNS)
@pytest.mark.parametrize("obj", [[0] * N, "A" * N, None, 5], ids=["list", "str", "None", "int"])
def test_non_buffer_is_a_type_error(busy, index, obj):
    before = snapshot(busy)
    with pytest.raises(TypeError):
        call(busy, with_column(numpy_columns(ROWS), index, obj))
    assert_untouched(busy, before)


class ExporterFailed(Exception):
    pass


class RefusingExporter:
    """Supports the buffer protocol but refuses every request."""

    def __buffer__(self, flags):
        raise ExporterFailed("no view today")


def released_view():
    view = memoryview(b"A" * N)
    view.release()
    return view


# A class can export buffers from Python only from 3.12 on; a released memoryview
# refuses on every version.
REFUSING_EXPORTERS = [
    pytest.param(RefusingExporter, ExporterFailed, "^no view today$", id="python-exporter",
                 marks=pytest.mark.skipif(sys.version_info < (3, 12),
                                          reason="__buffer__ needs Python 3.12")),
    pytest.param(released_view, ValueError, "released memoryview", id="released-memoryview"),
]


@pytest.mark.parametrize("make_exporter, error, message", REFUSING_EXPORTERS)
@pytest.mark.parametrize("index", range(6), ids=COLUMNS)
def test_exporter_error_passes_through(busy, index, make_exporter, error, message):
    cols = with_column(array_columns(ROWS), index, make_exporter())
    before = snapshot(busy)
    with pytest.raises(error, match=message):
        call(busy, cols)
    assert_untouched(busy, before)
    # The views taken before the refusing column were released again.
    for col in cols[:index]:
        col.append(col[0])


# --- views are released after every call ------------------------------------------

def _assert_resizable(cols):
    """array.array refuses to grow while any buffer view of it is held."""
    for col in cols:
        col.append(col[0])


WRONG_ARRAY_CODE = {"q": "l", "B": "b", "i": "h"}


@pytest.mark.parametrize(
    "index, fault",
    [(i, "dtype") for i in range(6)] + [(i, "length") for i in range(1, 6)],
    ids=[f"{c}-dtype" for c in COLUMNS] + [f"{c}-length" for c in COLUMNS[1:]],
)
def test_views_released_when_reader_fails(busy, index, fault):
    cols = array_columns(ROWS)
    if fault == "dtype":
        cols[index] = array.array(WRONG_ARRAY_CODE[FORMATS[index]], cols[index].tolist())
        message = f"{COLUMNS[index]} has the wrong dtype"
    else:
        del cols[index][-1]
        message = "batch columns must have equal length"
    with pytest.raises(ValueError) as info:
        call(busy, cols)
    assert str(info.value) == message
    _assert_resizable(cols)


@pytest.mark.parametrize("kind", ["2d", "0d", "reversed", "step", "wider"])
@pytest.mark.parametrize("index", range(6), ids=COLUMNS)
def test_numpy_views_released_when_reader_fails(busy, index, kind):
    """A view still held keeps a reference to its array; none may be left behind."""
    cols = with_column(numpy_columns(ROWS), index, _numpy_bad(kind, index))
    counts = [sys.getrefcount(c) for c in cols]
    with pytest.raises(ValueError):
        call(busy, cols)
    assert [sys.getrefcount(c) for c in cols] == counts


@pytest.mark.parametrize("driver", DRIVERS)
def test_views_released_after_success(busy, driver):
    cols = array_columns(ROWS)
    call(busy, cols, driver)
    _assert_resizable(cols)


@pytest.mark.parametrize("driver", DRIVERS)
def test_views_released_after_unknown_action(busy, driver):
    cols = array_columns(ROWS)
    cols[1][3] = ord("X")
    with pytest.raises(RuntimeError, match="^unknown MBO action$"):
        call(busy, cols, driver)
    _assert_resizable(cols)
