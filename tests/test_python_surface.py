"""The Python face of the module: names, argument and result conversion, errors."""

import types

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import FIRST_OWN_ID, add, fill_tuple, fill_tuples

METHODS = [
    "apply_event",
    "apply_events_batch",
    "apply_events_batch_with_marks",
    "apply_events_until_fill",
    "place_limit",
    "place_market",
    "cancel",
    "book_top",
    "book_depth",
    "position",
    "advance_time",
    "own_orders",
]

FILL_FIELDS = ["order_id", "side", "price_ticks", "size", "ts_ns"]


def public_names(namespace):
    return [name for name in vars(namespace) if not name.startswith("_")]


@pytest.fixture
def two_sided(engine):
    """Bid 100 x 5 and ask 101 x 5, one market-data order each."""
    add(engine, 1, 5, price=100, side="B")
    add(engine, 2, 5, price=101, side="A")
    return engine


def next_id(engine):
    """Id the next accepted own order receives (placing a GTC order far from the book)."""
    order_id, fills = engine.place_limit("B", 1, 1, "GTC")
    assert fills == []
    engine.cancel(order_id)
    return order_id


def batch(rows):
    """Six columns from (ts, action, side, price, size, id) rows, in the exact formats
    the batch reader takes ("q", "B", "B", "q", "i", "q")."""
    ts, action, side, price, size, order_id = zip(*rows)
    return (
        np.array(ts, dtype=np.longlong),
        np.frombuffer(bytes(action), dtype=np.uint8),
        np.frombuffer(bytes(side), dtype=np.uint8),
        np.array(price, dtype=np.longlong),
        np.array(size, dtype=np.intc),
        np.array(order_id, dtype=np.longlong),
    )


# ---- module and classes ----------------------------------------------------------


def test_module_holds_exactly_the_two_classes():
    assert public_names(mec) == ["FillRow", "MatchingEngineCpp"]
    assert [n for n in dir(mec) if not n.startswith("__")] == ["FillRow", "MatchingEngineCpp"]
    assert isinstance(mec.FillRow, type)
    assert isinstance(mec.MatchingEngineCpp, type)
    assert not any(isinstance(v, types.BuiltinFunctionType) for v in vars(mec).values())
    assert mec.__doc__ is None


def test_engine_methods_in_documented_order():
    assert public_names(mec.MatchingEngineCpp) == METHODS
    assert "__init__" in vars(mec.MatchingEngineCpp)


def test_fill_row_attributes_in_declaration_order():
    assert public_names(mec.FillRow) == FILL_FIELDS


@pytest.mark.parametrize("args", [(1,), (None,), ("B",)])
def test_engine_constructor_takes_no_arguments(args):
    with pytest.raises(TypeError):
        mec.MatchingEngineCpp(*args)


def test_fill_row_cannot_be_constructed():
    with pytest.raises(TypeError, match="No constructor defined"):
        mec.FillRow()


def test_new_engine_answers(engine):
    assert engine.book_top() == (-1, -1)
    assert engine.book_depth(3) == ([], [])
    assert engine.position() == 0
    assert engine.own_orders() == []


def test_engines_are_independent():
    a, b = mec.MatchingEngineCpp(), mec.MatchingEngineCpp()
    a.place_limit("B", 100, 5, "GTC")
    assert b.book_top() == (-1, -1)
    assert b.place_limit("B", 100, 5, "GTC")[0] == FIRST_OWN_ID


# ---- FillRow ----------------------------------------------------------------------


def test_fill_row_attribute_types(two_sided):
    two_sided.advance_time(7)
    [fill] = two_sided.place_market("B", 2)
    assert fill_tuple(fill) == (FIRST_OWN_ID, "B", 101, 2, 7)
    for name in FILL_FIELDS:
        value = getattr(fill, name)
        assert type(value) is (str if name == "side" else int), name
    assert len(fill.side) == 1


@pytest.mark.parametrize("name", [*FILL_FIELDS, "price", "extra"])
def test_fill_row_is_read_only(two_sided, name):
    [fill] = two_sided.place_market("B", 2)
    before = fill_tuple(fill)
    with pytest.raises(AttributeError):
        setattr(fill, name, 3)
    assert fill_tuple(fill) == before


def test_fill_rows_are_fresh_copies(engine):
    own, _ = engine.place_limit("B", 100, 10, "GTC")
    first = engine.apply_event(5, "trade", "B", 100, 3, 0)
    second = engine.apply_event(6, "trade", "B", 100, 3, 0)
    assert first[0] is not second[0]
    assert fill_tuples(first) == [(own, "B", 100, 3, 5)]
    # Later activity on the same order does not reach a fill already held.
    engine.apply_event(7, "trade", "B", 100, 4, 0)
    engine.cancel(own)
    assert fill_tuples(first) == [(own, "B", 100, 3, 5)]
    assert fill_tuples(second) == [(own, "B", 100, 3, 6)]


def test_fill_row_outlives_its_engine():
    engine = mec.MatchingEngineCpp()
    add(engine, 1, 4, price=100, side="A")
    fills = engine.place_market("B", 4)
    del engine
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 100, 4, 0)]


def test_results_are_new_objects_each_call(engine):
    engine.place_limit("B", 100, 10, "GTC")
    rows = engine.own_orders()
    again = engine.own_orders()
    assert rows == again and rows is not again
    rows.clear()
    assert engine.own_orders() == again
    depth = engine.book_depth(5)
    depth[0].clear()
    assert engine.book_depth(5) == ([(100, 10)], [])


# ---- result shapes --------------------------------------------------------------


def test_result_shapes(two_sided):
    result = two_sided.place_limit("B", 101, 7, "GTC")
    assert type(result) is tuple and len(result) == 2
    order_id, fills = result
    assert type(order_id) is int and order_id == FIRST_OWN_ID
    assert type(fills) is list and all(type(f) is mec.FillRow for f in fills)

    assert two_sided.place_limit("B", 50, 1, "IOC") == (-1, [])
    assert two_sided.place_market("B", 1) == []

    top = two_sided.book_top()
    assert type(top) is tuple and top == (101, -1)
    assert all(type(v) is int for v in top)

    depth = two_sided.book_depth(5)
    assert type(depth) is tuple and len(depth) == 2
    assert depth == ([(101, 2), (100, 5)], [])
    for side in depth:
        assert type(side) is list
        for level in side:
            assert type(level) is tuple and [type(v) for v in level] == [int, int]

    rows = two_sided.own_orders()
    assert type(rows) is list
    assert rows == [(order_id, "B", 101, 2, 0)]
    assert [type(v) for v in rows[0]] == [int, str, int, int, int]

    assert type(two_sided.position()) is int
    assert two_sided.advance_time(5) is None
    assert two_sided.cancel(order_id) is True
    assert two_sided.cancel(order_id) is False
    assert two_sided.apply_event(6, "add", "B", 99, 1, 3) == []


# ---- argument counts and keywords -------------------------------------------------


@pytest.mark.parametrize(
    "call, args, kwargs",
    [
        ("cancel", (), {"order_id": 1}),
        ("cancel", (), {"arg0": 1}),
        ("place_market", ("B",), {"size": 1}),
        ("place_limit", ("B", 100, 5), {"time_in_force": "GTC"}),
        ("book_depth", (), {"n": 1}),
        ("advance_time", (), {"ts_ns": 1}),
        ("apply_event", (0, "add", "B", 100, 5), {"order_id": 1}),
    ],
)
def test_keyword_arguments_are_refused(engine, call, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(engine, call)(*args, **kwargs)
    assert engine.own_orders() == [] and engine.book_depth(5) == ([], [])


@pytest.mark.parametrize(
    "call, args",
    [
        ("cancel", ()),
        ("cancel", (1, 2)),
        ("place_market", ("B",)),
        ("place_market", ("B", 1, 2)),
        ("place_limit", ("B", 100, 5)),
        ("place_limit", ("B", 100, 5, "GTC", 0)),
        ("apply_event", (0, "add", "B", 100, 5)),
        ("book_depth", ()),
        ("book_top", (1,)),
        ("position", (1,)),
        ("own_orders", (1,)),
        ("advance_time", ()),
        ("apply_events_batch", ()),
    ],
)
def test_wrong_argument_count_is_a_type_error(engine, call, args):
    with pytest.raises(TypeError):
        getattr(engine, call)(*args)
    assert next_id(engine) == FIRST_OWN_ID


# ---- integer conversion ---------------------------------------------------------

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


@pytest.mark.parametrize(
    "call, args",
    [
        ("place_market", ("B", 2**31)),
        ("place_market", ("B", INT32_MIN - 1)),
        ("place_limit", ("B", 100, 2**31, "GTC")),
        ("place_limit", ("B", 2**63, 1, "GTC")),
        ("place_limit", ("B", INT64_MIN - 1, 1, "GTC")),
        ("book_depth", (2**31,)),
        ("book_depth", (INT32_MIN - 1,)),
        ("cancel", (2**63,)),
        ("cancel", (INT64_MIN - 1,)),
        ("advance_time", (2**63,)),
        ("apply_event", (2**63, "add", "B", 100, 1, 1)),
        ("apply_event", (0, "add", "B", 2**63, 1, 1)),
        ("apply_event", (0, "add", "B", 100, 2**31, 1)),
        ("apply_event", (0, "add", "B", 100, 1, 2**63)),
        ("apply_event", (0, "add", "B", 100, 1, INT64_MIN - 1)),
    ],
)
def test_values_beyond_native_width_are_type_errors(two_sided, call, args):
    before = (two_sided.book_depth(5), two_sided.position())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(two_sided, call)(*args)
    assert (two_sided.book_depth(5), two_sided.position()) == before
    assert next_id(two_sided) == FIRST_OWN_ID


def test_values_at_native_width_are_accepted(engine):
    assert engine.place_market("B", INT32_MAX) == []
    assert engine.place_limit("A", INT64_MAX, INT32_MAX, "GTC")[0] == FIRST_OWN_ID + 1
    assert engine.book_depth(INT32_MAX) == ([], [(INT64_MAX, INT32_MAX)])
    assert engine.cancel(INT64_MAX) is False
    assert engine.cancel(INT64_MIN) is False
    engine.apply_event(INT64_MIN, "add", "B", INT64_MIN, INT32_MIN, INT64_MIN)
    engine.advance_time(INT64_MAX)
    add(engine, INT64_MAX, 3, price=1, side="B", ts=INT64_MAX)
    assert engine.book_top() == (1, INT64_MAX)


FLOAT_CALLS = [
    ("advance_time", (1.0,)),
    ("cancel", (float(FIRST_OWN_ID),)),
    ("book_depth", (1.0,)),
    ("place_market", ("B", 1.0)),
    ("place_limit", ("B", 100.0, 1, "GTC")),
    ("place_limit", ("B", 100, 1.0, "GTC")),
    ("apply_event", (0.0, "add", "B", 100, 1, 1)),
    ("apply_event", (0, "add", "B", 100.0, 1, 1)),
    ("apply_event", (0, "add", "B", 100, 1.0, 1)),
    ("apply_event", (0, "add", "B", 100, 1, 1.0)),
]


@pytest.mark.parametrize("call, args", FLOAT_CALLS)
@pytest.mark.parametrize("kind", [float, np.float64])
def test_floats_are_refused_wherever_an_int_is_taken(engine, call, args, kind):
    args = tuple(kind(a) if type(a) is float else a for a in args)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(engine, call)(*args)
    assert engine.book_depth(5) == ([], [])
    assert next_id(engine) == FIRST_OWN_ID


@pytest.mark.parametrize("call, args", [("cancel", ("1",)), ("book_depth", (None,)),
                                        ("place_market", ("B", "1")), ("advance_time", (None,))])
def test_str_and_none_are_refused_for_ints(engine, call, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(engine, call)(*args)


def test_bool_is_accepted_as_int(two_sided):
    add(two_sided, 3, 4, price=99, side="B")
    assert two_sided.book_depth(True) == ([(100, 5)], [(101, 5)])
    assert two_sided.book_depth(False) == ([], [])
    [fill] = two_sided.place_market("B", True)
    assert fill_tuple(fill) == (FIRST_OWN_ID, "B", 101, 1, 0)
    two_sided.advance_time(True)
    assert two_sided.place_market("B", 1)[0].ts_ns == 1
    assert two_sided.cancel(False) is False


@pytest.mark.parametrize("kind", [np.int32, np.int64, np.uint8, np.int16, np.uint32])
def test_numpy_integer_scalars_are_accepted(engine, kind):
    engine.apply_event(kind(3), "add", "A", kind(101), kind(4), kind(9))
    engine.advance_time(kind(5))
    order_id, fills = engine.place_limit("B", kind(101), kind(6), "GTC")
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 101, 4, 5)]
    assert type(fills[0].size) is int
    assert engine.own_orders() == [(order_id, "B", 101, 2, 0)]
    assert engine.book_depth(kind(1)) == ([(101, 2)], [])
    assert engine.place_market("A", kind(1))[0].size == 1
    assert engine.cancel(np.int64(order_id)) is True


# ---- characters ----------------------------------------------------------------


@pytest.mark.parametrize("side", ["B", b"B", bytearray(b"B")])
def test_side_as_str_bytes_or_bytearray(two_sided, side):
    [fill] = two_sided.place_market(side, 2)
    assert fill_tuple(fill) == (FIRST_OWN_ID, "B", 101, 2, 0)
    order_id, _ = two_sided.place_limit(side, 90, 1, "GTC")
    assert two_sided.own_orders() == [(order_id, "B", 90, 1, 0)]
    two_sided.apply_event(1, "add", side, 95, 3, 7)
    assert two_sided.book_depth(5)[0] == [(100, 5), (95, 3), (90, 1)]


@pytest.mark.parametrize("side, seen", [("\xe9", "\xe9"), (b"\xe9", "\xe9"), (b"S", "S"),
                                        (bytearray(b"\x80"), "\x80"), ("\xff", "\xff")])
def test_side_byte_comes_back_as_latin1_char(two_sided, side, seen):
    [fill] = two_sided.place_market(side, 2)
    assert fill_tuple(fill) == (FIRST_OWN_ID, seen, 100, 2, 0)
    assert two_sided.position() == -2


@pytest.mark.parametrize("side", ["", "BB", None, "\u0100", "\u20ac", b"", b"BB", bytearray()])
@pytest.mark.parametrize(
    "call, args",
    [
        ("place_market", (5,)),
        ("place_limit", (101, 5, "GTC")),
        ("apply_event", None),
    ],
)
def test_bad_side_is_value_error_and_takes_no_id(two_sided, side, call, args):
    before = (two_sided.book_depth(5), two_sided.position(), two_sided.own_orders())
    if call == "apply_event":
        full = (9, "add", side, 100, 5, 3)
    else:
        full = (side, *args)
    with pytest.raises(ValueError):
        getattr(two_sided, call)(*full)
    assert (two_sided.book_depth(5), two_sided.position(), two_sided.own_orders()) == before
    assert next_id(two_sided) == FIRST_OWN_ID


def test_bad_side_leaves_clock_alone(engine):
    engine.advance_time(10)
    with pytest.raises(ValueError):
        engine.apply_event(50, "add", "", 100, 5, 3)
    engine.advance_time(20)  # would fail had the event moved the clock to 50


# ---- strings ---------------------------------------------------------------------


@pytest.mark.parametrize("word", ["add", b"add", bytearray(b"add")])
def test_action_word_as_str_bytes_or_bytearray(engine, word):
    assert engine.apply_event(1, word, "B", 100, 5, 1) == []
    assert engine.book_depth(5) == ([(100, 5)], [])


@pytest.mark.parametrize("tif", ["GTC", b"GTC", bytearray(b"GTC")])
def test_time_in_force_as_str_bytes_or_bytearray(engine, tif):
    assert engine.place_limit("B", 100, 5, tif) == (FIRST_OWN_ID, [])
    assert engine.own_orders() == [(FIRST_OWN_ID, "B", 100, 5, 0)]


@pytest.mark.parametrize("bad", [None, 5, 1.5, ["GTC"]])
def test_string_parameters_refuse_other_types(engine, bad):
    engine.advance_time(10)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.apply_event(50, bad, "B", 100, 5, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.place_limit("B", 100, 5, bad)
    assert engine.book_depth(5) == ([], [])
    engine.advance_time(20)
    assert next_id(engine) == FIRST_OWN_ID


# ---- errors ------------------------------------------------------------------------


def test_cannot_move_time_backwards(engine):
    engine.advance_time(10)
    engine.advance_time(10)
    with pytest.raises(RuntimeError) as info:
        engine.advance_time(9)
    assert str(info.value) == "cannot move engine time backwards"
    assert type(info.value) is RuntimeError
    engine.advance_time(10)


@pytest.mark.parametrize("word", ["Add", "delete", "", "ADD", "trade ", "A"])
def test_unknown_action_word(engine, word):
    engine.advance_time(10)
    with pytest.raises(RuntimeError) as info:
        engine.apply_event(50, word, "B", 100, 5, 1)
    assert str(info.value) == "unknown MBO action"
    assert type(info.value) is RuntimeError
    assert engine.book_depth(5) == ([], [])
    engine.advance_time(20)  # the clock did not move to 50


@pytest.mark.parametrize(
    "call, args, message",
    [
        ("place_limit", ("B", 100, 0, "GTC"), "size must be positive"),
        ("place_limit", ("B", 0, 0, "GTC"), "size must be positive"),
        ("place_limit", ("B", 0, 5, "GTC"), "price must be positive"),
        ("place_market", ("A", -1), "size must be positive"),
    ],
)
def test_order_refusals_are_runtime_errors(engine, call, args, message):
    with pytest.raises(RuntimeError) as info:
        getattr(engine, call)(*args)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


@pytest.mark.parametrize("n", [-1, INT32_MIN])
def test_negative_depth_is_value_error(two_sided, n):
    with pytest.raises(ValueError) as info:
        two_sided.book_depth(n)
    assert type(info.value) is ValueError
    assert str(info.value) == "vector::reserve"


def test_batch_errors_reach_python_with_their_types(engine):
    good = batch([(1, ord("A"), ord("B"), 100, 5, 1)])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.apply_events_batch([1], *good[1:])
    bad_dtype = (good[0].astype(np.int32), *good[1:])
    with pytest.raises(ValueError) as info:
        engine.apply_events_batch(*bad_dtype)
    assert str(info.value) == "ts_ns has the wrong dtype"
    unknown = batch([(1, ord("A"), ord("B"), 100, 5, 1), (2, ord("X"), ord("B"), 100, 5, 2)])
    with pytest.raises(RuntimeError) as info:
        engine.apply_events_batch(*unknown)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "unknown MBO action"
    assert engine.book_depth(5) == ([], [])
    assert engine.apply_events_batch(*good) == []
    assert engine.book_depth(5) == ([(100, 5)], [])


def test_batch_fills_are_fill_rows(engine):
    own, _ = engine.place_limit("A", 100, 3, "GTC")
    fills = engine.apply_events_batch(*batch([(4, ord("T"), ord("A"), 100, 2, 0)]))
    assert type(fills) is list
    assert fill_tuples(fills) == [(own, "A", 100, 2, 4)]
    rows, until = engine.apply_events_until_fill(*batch([(5, ord("T"), ord("A"), 100, 1, 0)]))
    assert (rows, fill_tuples(until)) == (1, [(own, "A", 100, 1, 5)])
    assert type(rows) is int
