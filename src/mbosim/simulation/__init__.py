"""The replay: the order-overlay simulator (our orders in the recorded queues), the
backtest loop that drives a strategy with latency, fees and accounts, and the
strategies, interpreted or compiled. The replay and the loop run in C++
(`mbosim._simcore`); this layer is their Python face."""

from __future__ import annotations

from mbosim.simulation.backtest import backtest, check_settings, contract_multiplier
from mbosim.simulation.context import Context
from mbosim.simulation.records import EQUITY_SAMPLE_DTYPE, FILL_DTYPE, ORDER_EVENT_DTYPE, ORDER_RECORD_DTYPE
from mbosim.simulation.registry import STRATEGIES, make_strategy, strategy_class, strategy_code, strategy_reference
from mbosim.simulation.simulator import Simulator
from mbosim.simulation.strategies import ImbalanceTaker, MarketMaker, Strategy

__all__ = ["EQUITY_SAMPLE_DTYPE", "FILL_DTYPE", "ORDER_EVENT_DTYPE", "ORDER_RECORD_DTYPE", "STRATEGIES", "Context",
           "ImbalanceTaker", "MarketMaker", "Simulator", "Strategy", "backtest", "check_settings",
           "contract_multiplier", "make_strategy", "strategy_class", "strategy_code", "strategy_reference"]
