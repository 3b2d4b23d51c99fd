"""A sweep's arguments checked before anything runs: the strategy (a name, a
class or an instance), the inputs, the grid and the fixed parameters converted by
the parameters' types, and the backtest's settings."""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
from collections.abc import Iterable, Mapping
from typing import Any

from mbosim.analysis import SUMMARY_FIELDS
from mbosim.simulation import Strategy, check_settings, strategy_class
from mbosim.simulation.parameters import convert_parameter, parameter_types
from mbosim.sweep.results import RUN_COLUMNS
from mbosim.sweep.tasks import RunSettings
from mbosim.types import Clock, Fees, Latency

__all__ = ["check_count", "check_flag", "grid_values", "input_paths", "run_settings", "strategy_and_values"]

def strategy_and_values(strategy: str | type[Strategy] | Strategy) -> tuple[type[Strategy], dict[str, Any]]:
    """The strategy's class and, for an instance, its parameters' values."""
    if isinstance(strategy, str):
        return strategy_class(strategy), {}
    if isinstance(strategy, type) and issubclass(strategy, Strategy) and dataclasses.is_dataclass(strategy):
        return strategy, {}
    if isinstance(strategy, Strategy) and dataclasses.is_dataclass(strategy):
        return type(strategy), strategy.params()
    raise TypeError("strategy must be a registered name, FILE.py:CLASS, MODULE:CLASS, a Strategy dataclass or "
                    f"an instance of one, not {strategy!r}")


def input_paths(inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    items = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    if not items:
        raise ValueError("inputs is empty: give at least one file")
    paths = []
    for item in items:
        if not isinstance(item, (str, os.PathLike)):
            raise TypeError(f"inputs must be paths, not {type(item).__name__}")
        path = os.fspath(item)
        if path in paths:
            raise ValueError(f"inputs holds {path!r} twice")
        paths.append(path)
    return paths


def grid_values(cls: type[Strategy], grid: Mapping[str, Any],
                fixed: Mapping[str, Any]) -> tuple[dict[str, list[Any]], dict[str, Any], dict[str, Any]]:
    """The grid's values and the fixed parameters (those of `fixed` not in the
    grid) converted by the parameters' types, as `make_strategy` does, and those
    types. A value that is not of its parameter's type refuses the whole sweep;
    one the strategy itself refuses (``max_lots=0``) becomes that run's error
    row, as a product grid may hold combinations a strategy cannot take."""
    if not isinstance(grid, Mapping):
        raise TypeError(f"grid must be a mapping of parameter names to values, not {type(grid).__name__}")
    name = cls.strategy_name()
    types = parameter_types(cls)
    reserved = {"input", *SUMMARY_FIELDS, *RUN_COLUMNS}
    for key in (*grid, *fixed):
        if key not in types:
            raise ValueError(f"{name}: unknown parameter {key!r}; its parameters: {', '.join(types)}")
        if key in reserved:
            raise ValueError(f"{name}: parameter {key!r} has the name of a column of the results")
    converted: dict[str, list[Any]] = {}
    for key, values in grid.items():
        if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
            values = [values]  # one value
        column = [convert_parameter(cls, key, value) for value in values]
        if not column:
            raise ValueError(f"grid[{key!r}] has no values")
        for value in column:
            if column.count(value) > 1:
                raise ValueError(f"grid[{key!r}] holds {value!r} twice")
        converted[key] = column
    held = {key: convert_parameter(cls, key, value) for key, value in fixed.items() if key not in grid}
    return converted, held, {key: types[key] for key in (*converted, *held)}


def run_settings(latency: Latency, fees: Fees, multiplier: float, equity_interval_ns: int, seed: int,
                 instrument: int | str | None, tick_size: float | None, clock: str = "exchange",
                 allow_large: bool = False, allow_crossed_book: bool = False) -> RunSettings:
    check_settings(latency, fees, multiplier, equity_interval_ns, seed)  # once, not in every run
    if tick_size is not None and (isinstance(tick_size, bool) or not isinstance(tick_size, numbers.Real)
                                  or not math.isfinite(tick_size) or tick_size <= 0):
        raise ValueError(f"tick_size must be a positive number, not {tick_size!r}")
    return RunSettings(latency, fees, None if multiplier is None else float(multiplier), int(equity_interval_ns),
                     int(seed), instrument,
                     None if tick_size is None else float(tick_size), Clock(clock).value, bool(allow_large),
                     bool(allow_crossed_book))


def check_count(name: str, value: int | None, least: int) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Integral)
                              or value < least):
        raise ValueError(f"{name} must be an integer of at least {least}, not {value!r}")


def check_flag(name: str, value: object) -> None:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {value!r}")
