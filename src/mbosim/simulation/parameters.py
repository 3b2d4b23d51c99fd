"""A strategy's parameters: its dataclass fields of type int, float, bool or str,
given as numbers or as text (from the command line) and converted by their types."""

from __future__ import annotations

import contextlib
import dataclasses
import math
import numbers
import typing
import weakref
from typing import Any

from mbosim.simulation.strategies import Strategy

__all__ = ["convert_parameter", "parameter_fields", "parameter_types"]


def _convert(strategy: str, key: str, kind: Any, value: object) -> Any:
    def refuse(what: str) -> ValueError:
        return ValueError(f"{strategy}: parameter {key} must be {what}, not {value!r}")

    if kind is bool:
        if isinstance(value, bool):
            return value
        if isinstance(value, str) and value.lower() in ("true", "false", "1", "0", "yes", "no"):
            return value.lower() in ("true", "1", "yes")
        raise refuse("true or false")
    if kind is int:
        if isinstance(value, bool):
            raise refuse("an integer")
        if isinstance(value, numbers.Integral):
            return int(value)
        number: float | None = None
        if isinstance(value, str):
            text = value.strip().replace("_", "")
            try:
                return int(text)
            except ValueError:
                try:
                    number = float(text)  # 1e9 for ns
                except ValueError:
                    pass
        elif isinstance(value, numbers.Real):
            number = float(value)
        if number is not None and math.isfinite(number) and number == int(number):
            return int(number)
        raise refuse("an integer")
    if kind is float:
        if isinstance(value, bool):
            raise refuse("a number")
        try:
            number = float(value.strip()) if isinstance(value, str) else float(value)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            raise refuse("a number") from None
        if not math.isfinite(number):
            raise refuse("a finite number")
        return number
    if not isinstance(value, str):
        raise refuse("text")
    return value


def parameter_fields(cls: type[Strategy]) -> dict[str, tuple[Any, dataclasses.Field[Any]]]:
    """A strategy class's parameters: name -> (type, dataclass field)."""
    if not dataclasses.is_dataclass(cls):
        return {}  # a plain class: no parameters
    try:
        known = _FIELDS.get(cls)
    except TypeError:  # a class that cannot be referred to weakly: found anew
        known = None
    if known is None:
        # Resolving the annotations costs about a millisecond: once per class.
        hints = typing.get_type_hints(cls)
        known = {f.name: (hints[f.name], f) for f in dataclasses.fields(cls) if f.init}  # type: ignore[arg-type]
        with contextlib.suppress(TypeError):
            _FIELDS[cls] = known
    return dict(known)


_FIELDS: weakref.WeakKeyDictionary[type, dict[str, tuple[Any, dataclasses.Field[Any]]]] = \
    weakref.WeakKeyDictionary()


def parameter_types(strategy: type[Strategy]) -> dict[str, type]:
    """A strategy class's parameters and their types (int, float, bool or str)."""
    return {key: kind for key, (kind, _) in parameter_fields(strategy).items()}


def convert_parameter(strategy: type[Strategy], key: str, value: object) -> Any:
    """`value` for parameter `key` of `strategy`, from a number or from text, as
    `make_strategy` takes it; ValueError for an unknown key or a wrong value."""
    fields = parameter_fields(strategy)
    name = strategy.strategy_name()
    if key not in fields:
        raise ValueError(f"{name}: unknown parameter {key!r}; its parameters: {', '.join(fields)}")
    return _convert(name, key, fields[key][0], value)
