"""The examples run as shipped."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize(
    "script, expected",
    [
        ("demo.py", "FILL #1000000000 B 2 @ 10000  (t=3000)"),
        ("batch_replay.py", "replayed 20000 events"),
        ("backtest.py", "bought 1 @ 4800.25 at 23:00:00.164487, position 1"),
        ("compiled_strategy.py", "interpreted"),
    ],
)
def test_example_runs(script, expected, tmp_path):
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / script), str(tmp_path)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert expected in result.stdout


def test_the_queue_quoter_makes_the_same_fills_both_ways_and_hears_its_queue():
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import queue_quoting
    finally:
        sys.path.remove(str(ROOT / "examples"))
    import mbosim

    events = mbosim.read_events(queue_quoting.DEMO)
    latency = mbosim.Latency(entry_ns=100_000)
    interpreted, compiled = (mbosim.backtest(events, strategy, latency=latency, progress=False)
                             for strategy in (queue_quoting.QueueQuoter(), queue_quoting.CompiledQueueQuoter()))
    assert interpreted.summary["fills"] > 0
    assert compiled.fills.equals(interpreted.fills)
    assert compiled.orders.equals(interpreted.orders)
    # It leaves queues that stall: some of its orders are cancelled by it while at the touch.
    assert (interpreted.orders["reason"] == "cancelled_by_us").sum() > 0


def test_a_strategy_file_of_dataclass_fields_takes_params_and_lists_them_in_help():
    reference = f"{ROOT / 'examples' / 'backtest.py'}:PatientBuyer"
    import mbosim

    strategy = mbosim.make_strategy(reference, {"target": "5"})
    assert strategy.params() == {"target": 5, "max_queue": 30}
    done = subprocess.run([sys.executable, "-m", "mbosim", "backtest", "--strategy", reference, "--help"],
                          capture_output=True, text=True, timeout=120)
    assert "    target: contracts to buy (int, default 3)" in done.stdout
