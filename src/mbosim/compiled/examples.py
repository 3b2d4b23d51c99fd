"""The example strategies compiled: the public name of
`mbosim.simulation.compiled.examples`."""

from __future__ import annotations

from mbosim.simulation.compiled.examples import CompiledImbalanceTaker, CompiledMarketMaker, __all__  # noqa: F401
