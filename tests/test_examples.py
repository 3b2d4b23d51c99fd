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
