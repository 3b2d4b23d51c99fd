"""mbosim: queue-aware backtesting on recorded market-by-order data."""

from __future__ import annotations

__all__: list[str] = []
