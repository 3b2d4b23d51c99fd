"""The strategies by name: the examples that ship with mbosim, and strategies of
your own loaded from ``path/to/file.py:ClassName`` or ``package.module:ClassName``,
as the command line and sweeps name them."""

from __future__ import annotations

import dataclasses
import hashlib
import importlib
import importlib.util
import inspect
import os
import sys
import weakref
from collections.abc import Mapping
from typing import Any

from mbosim.simulation.compiled.examples import CompiledImbalanceTaker, CompiledMarketMaker
from mbosim.simulation.parameters import convert_parameter, parameter_fields
from mbosim.simulation.probe import QueueProbe
from mbosim.simulation.strategies import ImbalanceTaker, MarketMaker, Strategy

__all__ = ["STRATEGIES", "make_strategy", "parameter_help", "strategy_class", "strategy_code", "strategy_reference"]

STRATEGIES: dict[str, type[Strategy]] = {
    cls.name: cls for cls in (MarketMaker, ImbalanceTaker, CompiledMarketMaker, CompiledImbalanceTaker, QueueProbe)}


def strategy_class(name: str) -> type[Strategy]:
    """The strategy class `name`: a registered one (see `STRATEGIES`), or one of
    your own as ``path/to/file.py:ClassName`` or ``package.module:ClassName``."""
    if name in STRATEGIES:
        return STRATEGIES[name]
    if ":" in name:
        return _load(name)
    raise ValueError(f"unknown strategy {name!r}; known: {', '.join(STRATEGIES)}, or FILE.py:CLASS or "
                     "MODULE:CLASS for one of your own")


def strategy_reference(name: str) -> str:
    """`name` as every process can load it: a ``FILE.py:CLASS`` with its file's
    absolute path (a sweep's workers may start elsewhere); anything else as it is."""
    source, sep, attribute = name.rpartition(":")
    if sep and _is_file_source(source):
        return f"{os.path.abspath(source)}:{attribute}"
    return name


def _is_file_source(source: str) -> bool:
    return source.endswith(".py") or os.sep in source or (os.altsep is not None and os.altsep in source)


def _pickle_by_value(module: Any) -> None:
    """A module loaded from a file is importable by no other process: Dask sends
    its classes by value."""
    try:
        import cloudpickle
    except ImportError:  # without Dask there is no one to send them to
        return
    cloudpickle.register_pickle_by_value(module)


def _load(reference: str) -> type[Strategy]:
    """The class a ``FILE.py:CLASS`` or ``MODULE:CLASS`` names, loaded once per
    process (so its identity, and a compiled strategy's cached code, stay)."""
    source, _, attribute = reference.rpartition(":")
    if not source or not attribute:
        raise ValueError(f"strategy {reference!r}: give FILE.py:CLASS or MODULE:CLASS")
    from_file = _is_file_source(source)
    path = os.path.abspath(source) if from_file else ""
    if from_file and not os.path.isfile(path):
        raise ValueError(f"strategy {reference!r}: no file {path}")
    try:
        if from_file:
            key = "mbosim_strategy_" + hashlib.sha256(path.encode()).hexdigest()[:16]
            module = sys.modules.get(key)
            if module is None:
                loader = importlib.util.spec_from_file_location(key, path)
                assert loader is not None and loader.loader is not None
                module = importlib.util.module_from_spec(loader)
                sys.modules[key] = module  # dataclasses and numba look their module up here
                try:
                    loader.loader.exec_module(module)
                except BaseException:
                    del sys.modules[key]
                    raise
                _pickle_by_value(module)
        else:
            module = importlib.import_module(source)
    except Exception as exc:  # noqa: BLE001 - whatever the user's module raised, in one line
        raise ValueError(f"strategy {reference!r}: {type(exc).__name__}: {exc}") from exc
    cls = getattr(module, attribute, None)
    if not (isinstance(cls, type) and issubclass(cls, Strategy)):
        what = "nothing" if cls is None else repr(cls)
        raise ValueError(f"strategy {reference!r}: {source} has {what} by the name {attribute}, not a Strategy class")
    return cls


_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # mbosim's own folder


def strategy_code(cls: type[Strategy]) -> dict[str, Any]:
    """What a manifest records of a strategy's code, so that a result (and a sweep
    that resumes) can tell when it changed: ``class`` (``module.Name``, or
    ``FILE.py:Name`` for one loaded from a file), ``sources`` (the files of the
    class and of the bases it derives from that are not mbosim's own) and
    ``source_sha256``, a SHA-256 over their contents (None when there are none:
    mbosim's own strategies, whose code the manifest's mbosim version stands for;
    a class typed at a prompt, whose code cannot be read, is hashed by the text
    inspect finds, or not at all, ``source_sha256`` None and ``note`` saying so)."""
    known = _OWN_CODE.get(cls)
    if known is not None:
        return dict(known)
    sources: dict[str, str] = {}
    unread = []
    for base in cls.__mro__:
        if base is object or base.__module__ == "builtins":
            continue
        try:
            path = inspect.getsourcefile(base)
        except TypeError:
            path = None
        if path is not None and os.path.abspath(path).startswith(_PACKAGE + os.sep):
            continue  # mbosim's own: the version says which
        if path is not None and os.path.isfile(path):
            with open(path, "rb") as file:
                sources.setdefault(os.path.abspath(path), hashlib.sha256(file.read()).hexdigest())
            continue
        try:
            sources.setdefault(f"<{base.__qualname__}>", hashlib.sha256(inspect.getsource(base).encode()).hexdigest())
        except (OSError, TypeError):
            unread.append(base.__qualname__)
    module = cls.__module__
    if module.startswith("mbosim_strategy_"):  # loaded from its file (see _load)
        name = f"{inspect.getsourcefile(cls)}:{cls.__qualname__}"
    else:
        name = f"{module}.{cls.__qualname__}"
    digest = hashlib.sha256("".join(f"{path}\0{sha}\0" for path, sha in sorted(sources.items())).encode())
    code: dict[str, Any] = {"class": name, "sources": sorted(sources),
                            "source_sha256": digest.hexdigest() if sources else None}
    if unread:
        code["note"] = f"the code of {', '.join(unread)} could not be read: a change of it is not seen"
    elif not sources:
        _OWN_CODE[cls] = dict(code)  # all of it mbosim's: the same for the life of the process
    return code


# The code of classes made of mbosim's own code alone (user files are read anew each
# time: a resume must see them change, though the class is loaded once).
_OWN_CODE: weakref.WeakKeyDictionary[type, dict[str, Any]] = weakref.WeakKeyDictionary()


def make_strategy(name: str, params: Mapping[str, str | int | float] | None = None) -> Strategy:
    """The strategy `name` (see `strategy_class`) with `params`: values as numbers
    or as text (``"100"``, ``"0.5"``, ``"1e9"``), checked and converted."""
    cls = strategy_class(name)
    return cls(**{key: convert_parameter(cls, key, value) for key, value in (params or {}).items()})


def parameter_help(name: str) -> list[str]:
    """One line per parameter of a strategy (see `strategy_class`): name, meaning,
    type, default."""
    lines = []
    for key, (kind, field) in parameter_fields(strategy_class(name)).items():
        default = field.default if field.default is not dataclasses.MISSING else "none: required"
        meaning = field.metadata.get("help", "")
        lines.append(f"{key}: {meaning} ({kind.__name__}, default {default})" if meaning
                     else f"{key} ({kind.__name__}, default {default})")
    return lines
