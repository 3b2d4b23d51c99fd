"""The replay: the order-overlay simulator (our orders in the recorded queues), the
level-2 venue (their places estimated by a queue model) with the grading and
calibration of its models, the backtest loop that drives a strategy with
latency, fees and accounts, and the strategies, interpreted or compiled. The replay and the loop run in C++
(`mbosim._simcore`); this layer is their Python face."""

from __future__ import annotations

from mbosim.simulation.backtest import backtest, check_settings, contract_multiplier
from mbosim.simulation.calibration import Calibration, calibrate
from mbosim.simulation.context import Context
from mbosim.simulation.grading import Grade, grade
from mbosim.simulation.l2_simulator import L2Simulator
from mbosim.simulation.probe import QueueProbe
from mbosim.simulation.queue_model import QUEUE_MODELS, QueueModel, queue_model
from mbosim.simulation.records import EQUITY_SAMPLE_DTYPE, FILL_DTYPE, ORDER_EVENT_DTYPE, ORDER_RECORD_DTYPE
from mbosim.simulation.registry import STRATEGIES, make_strategy, strategy_class, strategy_code, strategy_reference
from mbosim.simulation.simulator import Simulator
from mbosim.simulation.strategies import ImbalanceTaker, MarketMaker, Strategy

__all__ = ["EQUITY_SAMPLE_DTYPE", "FILL_DTYPE", "ORDER_EVENT_DTYPE", "ORDER_RECORD_DTYPE", "QUEUE_MODELS", "STRATEGIES",
           "Calibration", "Context", "Grade", "ImbalanceTaker", "L2Simulator", "MarketMaker", "QueueModel", "QueueProbe",
           "Simulator", "Strategy", "backtest", "calibrate", "check_settings", "contract_multiplier", "grade",
           "make_strategy", "queue_model", "strategy_class", "strategy_code", "strategy_reference"]
