"""Queue models of level-2 backtests: a model by name and parameter, from text
(``"power3:3"``) or from a fitted model's JSON file."""

from __future__ import annotations

import dataclasses
import json
import math
import numbers
import os
from pathlib import Path
from typing import Any, Final

__all__ = ["QUEUE_MODELS", "QueueModel", "queue_model"]


@dataclasses.dataclass(frozen=True)
class _Kind:
    code: int  # QueueModelKind in engine/queue_models.hpp
    param: str | None  # its parameter's name
    default: float | None
    low: float | None  # the parameter's range, bounds excluded unless said
    high: float | None
    high_included: bool
    help: str


QUEUE_MODELS: Final = {
    "risk_averse": _Kind(0, None, None, None, None, False,
                         "ahead = the level when the order joins, less the trades at its price; never above the level"),
    "power": _Kind(1, "n", 2.0, 0.0, 100.0, True, "a cancel is behind us with probability b^n / (b^n + f^n)"),
    "power2": _Kind(2, "n", 2.0, 0.0, 100.0, True, "a cancel is behind us with probability b^n / (b + f)^n"),
    "power3": _Kind(3, "n", 3.0, 0.0, 100.0, True, "a cancel is behind us with probability 1 - (f / (f + b))^n"),
    "log": _Kind(4, None, None, None, None, False,
                 "a cancel is behind us with probability ln(1+b) / (ln(1+b) + ln(1+f))"),
    "log2": _Kind(5, None, None, None, None, False, "a cancel is behind us with probability ln(1+b) / ln(1+b+f)"),
    "cancel_curve": _Kind(6, "k", -0.8, -1.0, 1.0, False,
                          "a cancel is ahead of us with probability x^(1/(1+k)) (k < 0), x = f / (f + b)"),
}
_FITTED_KEY: Final = "mbosim_queue_model"


@dataclasses.dataclass(frozen=True)
class QueueModel:
    """A level-2 queue model: ``name`` (one of `QUEUE_MODELS`) and its parameter
    (``n`` of the power forms, ``k`` of the cancel curve; None for the others).
    ``fitted``: what a calibration saved with it (where, on what, its errors)."""

    name: str
    param: float | None = None
    fitted: dict[str, Any] | None = dataclasses.field(default=None, compare=False)

    def __post_init__(self) -> None:
        kind = QUEUE_MODELS.get(self.name)
        if kind is None:
            raise ValueError(f"queue model {self.name!r} does not exist; choose one of {', '.join(QUEUE_MODELS)} "
                             "(or a fitted model's .json file)")
        if kind.param is None:
            if self.param is not None:
                raise ValueError(f"queue model {self.name} takes no parameter, not {self.param!r}")
            return
        value = kind.default if self.param is None else self.param
        ok = (not isinstance(value, bool) and isinstance(value, numbers.Real) and math.isfinite(value)
              and kind.low < value and (value <= kind.high if kind.high_included else value < kind.high))
        if not ok:
            upper = f"at most {kind.high:g}" if kind.high_included else f"below {kind.high:g}"
            raise ValueError(f"queue model {self.name}: {kind.param} must be a number above {kind.low:g} and "
                             f"{upper}, not {self.param!r}")
        object.__setattr__(self, "param", float(value))

    @property
    def code(self) -> int:
        return QUEUE_MODELS[self.name].code

    @property
    def param_name(self) -> str | None:
        return QUEUE_MODELS[self.name].param

    def __str__(self) -> str:
        return self.name if self.param is None else f"{self.name}:{self.param:g}"

    def to_json(self, path: str | os.PathLike[str]) -> Path:
        """Writes the model (and what `fitted` says) to a small JSON file that
        `queue_model` reads back; returns the path."""
        document = {_FITTED_KEY: 1, "model": self.name, "param": self.param, "fitted": self.fitted or {}}
        target = Path(path)
        target.write_text(json.dumps(document, indent=2) + "\n")
        return target


def queue_model(given: QueueModel | str | os.PathLike[str]) -> QueueModel:
    """A `QueueModel` from a model, a name (``"log"``), a name and parameter
    (``"power3:3"``, ``"cancel_curve:-0.9"``), or a JSON file a calibration saved.
    ValueError for a name that does not exist or a parameter out of range."""
    if isinstance(given, QueueModel):
        return given
    if isinstance(given, os.PathLike) or (isinstance(given, str) and given.endswith(".json")):
        return _from_json(Path(given))
    if not isinstance(given, str):
        raise TypeError(f"queue model must be a QueueModel, a name or a .json file, not {type(given).__name__}")
    name, _, param = given.partition(":")
    name = name.strip()
    if not param:
        return QueueModel(name)
    if name in QUEUE_MODELS and QUEUE_MODELS[name].param is None:
        raise ValueError(f"queue model {name} takes no parameter, not {param!r}")
    try:
        value = float(param)
    except ValueError:
        if name not in QUEUE_MODELS:
            return QueueModel(name)  # says the name does not exist
        raise ValueError(f"queue model {name}: {QUEUE_MODELS[name].param} must be a number, not {param!r}") from None
    return QueueModel(name, value)


def _from_json(path: Path) -> QueueModel:
    try:
        document = json.loads(path.read_text())
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such file") from None
    except (OSError, ValueError) as exc:
        raise ValueError(f"{path}: not a fitted queue model ({exc})") from None
    if not isinstance(document, dict) or document.get(_FITTED_KEY) != 1 or "model" not in document:
        raise ValueError(f"{path}: not a fitted queue model (mbosim writes them with QueueModel.to_json)")
    fitted = document.get("fitted")
    try:
        return QueueModel(document["model"], document.get("param"), fitted if isinstance(fitted, dict) else None)
    except ValueError as exc:
        raise ValueError(f"{path}: {exc}") from None
