"""Common CME futures: contract multiplier and minimum tick by root symbol.

Prices are in the units CME quotes and Databento records them in: index points,
dollars per barrel or ounce, US cents per bushel (grains) or per pound (livestock),
points of par (Treasuries), US dollars per unit of the foreign currency (FX).
"""

from __future__ import annotations

import dataclasses
import re
from typing import Final

__all__ = ["CONTRACTS", "Contract", "contract_for"]


@dataclasses.dataclass(frozen=True)
class Contract:
    """A futures contract's terms: ``multiplier`` is currency per price unit per
    contract (50 for ES: one index point is 50 $), ``tick_size`` the smallest price
    step of an outright, in price units."""

    root: str
    multiplier: float
    tick_size: float


def _table(*rows: tuple[str, float, float]) -> dict[str, Contract]:
    return {root: Contract(root, multiplier, tick) for root, multiplier, tick in rows}


CONTRACTS: Final = _table(
    # equity indices
    ("ES", 50, 0.25), ("MES", 5, 0.25), ("NQ", 20, 0.25), ("MNQ", 2, 0.25),
    ("YM", 5, 1), ("MYM", 0.5, 1), ("RTY", 50, 0.1), ("M2K", 5, 0.1),
    # energy
    ("CL", 1000, 0.01), ("MCL", 100, 0.01), ("NG", 10000, 0.001),
    ("HO", 42000, 0.0001), ("RB", 42000, 0.0001),
    # metals
    ("GC", 100, 0.1), ("MGC", 10, 0.1), ("SI", 5000, 0.005), ("HG", 25000, 0.0005), ("PL", 50, 0.1),
    # Treasuries: points of par; ticks of 1/32, 1/64, 1/128, 1/256 of a point
    ("ZB", 1000, 1 / 32), ("UB", 1000, 1 / 32), ("ZN", 1000, 1 / 64), ("TN", 1000, 1 / 64),
    ("ZF", 1000, 1 / 128), ("ZT", 2000, 1 / 256),
    # FX: US dollars per unit of the foreign currency
    ("6E", 125000, 0.00005), ("6J", 12500000, 0.0000005), ("6B", 62500, 0.0001),
    ("6A", 100000, 0.00005), ("6C", 100000, 0.00005), ("6S", 125000, 0.00005),
    # grains: US cents per bushel, 5,000 bushels
    ("ZC", 50, 0.25), ("ZS", 50, 0.25), ("ZW", 50, 0.25),
    # livestock: US cents per pound, 40,000 pounds
    ("LE", 400, 0.025), ("HE", 400, 0.025),
    # crypto: US dollars per bitcoin
    ("BTC", 5, 5), ("MBT", 0.1, 5),
)

# An outright: root, month code (F Jan ... Z Dec), one or two digits of the year.
_OUTRIGHT: Final = re.compile(r"([A-Z0-9]+)([FGHJKMNQUVXZ])(\d{1,2})")


def contract_for(symbol: str) -> Contract | None:
    """The contract of a CME outright symbol (``"ESH4"``, ``"ESH24"``, ``"MNQZ3"``);
    None for spreads (``"ESH4-ESM4"``), options and roots not in `CONTRACTS`."""
    match = _OUTRIGHT.fullmatch(symbol)
    return CONTRACTS.get(match[1]) if match else None
