"""Compiling a strategy's callbacks with numba, and catching what they raise.

Each callback is compiled with ``numba.njit`` for (the view's type, the state
record) and called through the C entry point numba makes beside it. Its return
type must be an integer. numba keeps the machine code on disk; an entry that
cannot be loaded (stale, or damaged) is compiled again, with one line saying so.
The view's type names the callback's module, since a cached entry can be loaded
only where that module is importable by its name (a strategy loaded from a file
by the command line and the same file imported by Python have different module
names: each keeps its own entry).

An exception raised in a compiled callback cannot cross its C entry point:
numba hands it to ``sys.unraisablehook``. While a compiled run is under way
`catching_raises` puts a hook there that keeps it and tells the loop, which
stops as the callback returns; the backtest then raises it.
"""

from __future__ import annotations

import contextlib
import inspect
import os
import re
import sys
import threading
import time
import types as pytypes
import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np

from mbosim.simulation.compiled import DETAILS_ENV, CompileError, Kernels, callback


def compile_strategy(cls: type, dtype: np.dtype, checked: bool, names: tuple[str, ...]) -> Kernels:
    """The callbacks of `cls` compiled for its state record; a checked build checks
    array bounds. Prints one line when it compiled (rather than loaded) any."""
    started = time.perf_counter()
    compiled: dict[str, Any] = {}
    addresses: dict[str, int] = {}
    fresh = False
    for name in names:
        marked = getattr(cls, name, None)
        if marked is None:
            continue
        if not isinstance(marked, callback):
            raise TypeError(f"{cls.strategy_name()}.{name} must be a function marked with "  # type: ignore[attr-defined]
                            f"@mbosim.compiled.callback, not {marked!r}")
        dispatcher, address, was_fresh = _compile_callback(cls, name, marked, dtype, checked)
        compiled[name] = dispatcher
        addresses[name] = address
        fresh = fresh or was_fresh
    if fresh:
        build = " (checked build)" if checked else ""
        print(f"compiling strategy {cls.strategy_name()}{build} ... {time.perf_counter() - started:.1f} s",  # type: ignore[attr-defined]
              file=sys.stderr)
    return Kernels(tuple(addresses.get(name, 0) for name in names), compiled)


def _importable(function: Any) -> None:
    """numba rebuilds a cached function's environment by importing its module by
    name: a module sent by value (a Dask worker's copy of a strategy loaded from a
    file) is put in sys.modules under that name."""
    name = function.__module__
    if name is None or name in sys.modules:
        return
    module = pytypes.ModuleType(name)
    module.__dict__.update(function.__globals__)
    sys.modules[name] = module


def _compile_callback(cls: type, name: str, marked: callback, dtype: np.dtype,
                      checked: bool) -> tuple[Any, int, bool]:
    import numba
    from numba import types
    from numba.core import errors

    from mbosim.simulation.compiled import _kernels

    function = marked.function
    _importable(function)
    args = (_kernels.view_type(str(function.__module__), checked), numba.from_dtype(dtype))
    dispatcher = marked.dispatchers.get(checked)
    if dispatcher is None:
        try:
            dispatcher = numba.njit(cache=True, boundscheck=checked)(function)
        except RuntimeError as exc:  # no cache location (code run by exec, say): compile each time
            if "cannot cache" not in str(exc):
                raise
            dispatcher = numba.njit(boundscheck=checked)(function)
        marked.dispatchers[checked] = dispatcher
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", numba.NumbaWarning)
            fresh = _load_or_compile(dispatcher, args, f"{cls.strategy_name()}.{name}")  # type: ignore[attr-defined]
    except (errors.NumbaError, KeyError, TypeError, ValueError, AttributeError, NotImplementedError) as exc:
        raise CompileError(readable(exc, cls, name, function)) from None
    result = dispatcher.overloads[args]
    returns = result.signature.return_type
    if not isinstance(returns, types.Integer):
        raise CompileError(_where(function, None, cls, name)
                           + f"returns {returns}; a callback returns an integer: 0, or a negative number to stop")
    if returns != types.int64:  # the loop reads an int64: compile one that returns it
        widened = numba.njit(types.int64(*args), boundscheck=checked)(function)
        result = widened.overloads[args]
    address = result.library.get_pointer_to_function(result.fndesc.llvm_cfunc_wrapper_name)
    return dispatcher, address, fresh


def _load_or_compile(dispatcher: Any, args: tuple[Any, ...], label: str) -> bool:
    """Loads the callback from numba's disk cache, or compiles it; True when compiled.
    An entry that cannot be loaded is dropped and compiled again."""
    cache = dispatcher._cache
    try:
        loaded = cache.load_overload(args, dispatcher.targetctx)
    except Exception as exc:  # noqa: BLE001 - whatever a stale or damaged entry raises
        print(f"numba's cache entry of {label} could not be loaded ({type(exc).__name__}: {exc}); "
              "compiling it again", file=sys.stderr)
        cache.flush()
        loaded = None
    if loaded is not None:
        dispatcher.targetctx.insert_user_function(loaded.entry_point, loaded.fndesc, [loaded.library])
        dispatcher.add_overload(loaded)
        return False
    dispatcher.compile(args)
    return True


# ---- errors a person can read ------------------------------------------------------------

def _where(function: Any, line: int | None, cls: type, name: str) -> str:
    path = inspect.getsourcefile(function) or function.__code__.co_filename
    line = line or function.__code__.co_firstlineno
    return f"{path}:{line}: {cls.strategy_name()}.{name}: "  # type: ignore[attr-defined]


def _shorten(text: str) -> str:
    """numba's text with its record types (kilobytes each) named briefly."""
    for opening, short in (("Record(", "state record"), ("StrategyView[", "ctx")):
        while (start := text.find(opening)) >= 0:
            depth, end = 0, start
            for end in range(start + len(opening) - 1, len(text)):
                depth += text[end] in "([" and 1 or 0
                depth -= text[end] in ")]" and 1 or 0
                if depth == 0:
                    break
            text = text[:start] + short + text[end + 1:]
    return text


_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def _cause(exc: BaseException, function: Any, dtype_fields: tuple[str, ...]) -> tuple[str, int | None]:
    """(the cause in one line, the line of the callback's file it names, if any)."""
    text = _ANSI.sub("", str(exc))  # numba colours its messages when the terminal may show colour
    path = inspect.getsourcefile(function) or function.__code__.co_filename
    lines = [int(n) for p, n in re.findall(r'File "([^"]+)", line (\d+)', text) if os.path.abspath(p) == path]
    line = lines[-1] if lines else None
    if isinstance(exc, KeyError) and exc.args:  # numba's record typing: a field the state lacks
        field = str(exc.args[0])
        source, first = inspect.getsourcelines(function)
        for offset, code in enumerate(source):
            if re.search(rf"\.{re.escape(field)}\b", code):
                line = first + offset
                break
        return f"the state has no field {field!r} (its fields: {', '.join(dtype_fields)})", line
    if "raised a specific error:" in text:  # a helper refused its arguments
        after = text.rsplit("raised a specific error:", 1)[1].splitlines()
        told = [part.strip() for part in after if part.strip() and not part.strip().endswith("(step: nopython frontend)")
                and not part.strip().startswith("TypingError: Failed in")]
        if told:
            return _shorten(re.sub(r"^(TypingError|TypeError): ", "", told[0])), line
    if "ctx is read only" in text:
        return re.search(r"ctx is read only[^\n]*", text).group(0), line  # type: ignore[union-attr]
    first = next((part.strip() for part in text.splitlines() if part.strip()), type(exc).__name__)
    first = re.sub(r"^(- )?Resolution failure for ", "", first)
    return _shorten(first), line


def readable(exc: BaseException, cls: type, name: str, function: Any) -> str:
    """A compile error in a few lines: file, line, callback, cause, the line's
    code; numba's whole message below it with MBOSIM_COMPILE_DETAILS=1."""
    state = cls.state_dtype().names if hasattr(cls, "state_dtype") else ()  # type: ignore[attr-defined]
    cause, line = _cause(exc, function, tuple(state or ()))
    text = _where(function, line, cls, name) + cause
    if line is not None:
        path = inspect.getsourcefile(function) or function.__code__.co_filename
        with contextlib.suppress(OSError, IndexError):
            with open(path, encoding="utf-8") as source:
                text += "\n    " + source.read().splitlines()[line - 1].strip()
    if os.environ.get(DETAILS_ENV, "") not in ("", "0"):
        return text + "\n\nnumba's message:\n" + str(exc)
    return text + f"\n(numba's whole message: set {DETAILS_ENV}=1)"


# ---- what a callback raises ------------------------------------------------------------

_HOOK_LOCK = threading.Lock()
_RUNS = threading.local()  # this thread's compiled run: {"core": ..., "raised": exception or None}
_installed = {"count": 0, "previous": None}


def _hook(unraisable: Any) -> None:
    run = getattr(_RUNS, "run", None)
    numba_error = isinstance(unraisable.object, str) and unraisable.object.startswith("<numba.core.cpu")
    if run is not None and numba_error:
        if run["raised"] is None:
            run["raised"] = unraisable.exc_value if unraisable.exc_value is not None else unraisable.exc_type()
        run["core"].note_raised()
        return
    previous = _installed["previous"] or sys.__unraisablehook__
    previous(unraisable)


@contextlib.contextmanager
def catching_raises(core: Any) -> Iterator[dict[str, Any]]:
    """While the block runs, an exception raised by a compiled callback in this
    thread is kept in the yielded dict's "raised" and the loop told to stop."""
    run: dict[str, Any] = {"core": core, "raised": None}
    with _HOOK_LOCK:
        if _installed["count"] == 0:
            _installed["previous"] = sys.unraisablehook
            sys.unraisablehook = _hook
        _installed["count"] += 1
    _RUNS.run = run
    try:
        yield run
    finally:
        _RUNS.run = None
        with _HOOK_LOCK:
            _installed["count"] -= 1
            if _installed["count"] == 0:
                if sys.unraisablehook is _hook:
                    sys.unraisablehook = _installed["previous"]
                _installed["previous"] = None
