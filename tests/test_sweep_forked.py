"""A local sweep in a process that runs no other thread forks its workers: the same
rows as backtests run one by one, each run once, a run whose process dies goes
again and then becomes an error row, and nothing is left running. Each case runs
in a script of its own (this test process runs threads)."""

from __future__ import annotations

import json
import math
import re
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import mbosim
from mbosim import SUMMARY_FIELDS

from conftest import FIXTURES

FIRST12000 = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst"
UNTIL2330 = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"

# A strategy whose run kills the process running it (never the sweep's own).
CRASHING = '''
import dataclasses, os, signal
import mbosim

@dataclasses.dataclass
class Crashing(mbosim.MarketMaker):
    crash_on: int = 0

    def on_start(self, ctx):
        if self.max_lots == self.crash_on and os.getpid() != SWEEP_PID:
            os.kill(os.getpid(), signal.SIGKILL)
        super().on_start(ctx)
'''


def run_script(tmp_path, body: str) -> dict:
    """Runs `body` (no main guard) in a new interpreter; returns what it printed as JSON,
    after checking that it left no process of its own behind."""
    script = tmp_path / "sweeping.py"
    script.write_text("import json, os, sys, psutil\nimport mbosim\nSWEEP_PID = os.getpid()\n"
                      + textwrap.dedent(CRASHING) + textwrap.dedent(body)
                      + "\nleft = psutil.Process().children(recursive=True)\n"
                        "print(json.dumps({**out, 'left': len(left)}))\n")
    finished = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr
    return json.loads(finished.stdout.strip().splitlines()[-1])


def one_by_one(path, params) -> dict:
    return mbosim.backtest(mbosim.read_events(path), mbosim.MarketMaker(**params), progress=False).summary


def test_a_forked_sweep_equals_the_backtests_run_one_by_one(tmp_path):
    out = run_script(tmp_path, f"""
        grid = {{"max_lots": [1, 2, 3], "skew_steps": [0.5, 2]}}
        first = mbosim.sweep([{str(FIRST12000)!r}, {str(UNTIL2330)!r}], "market_maker", grid, workers=2,
                             progress=False)
        again = mbosim.sweep({str(FIRST12000)!r}, "market_maker", {{"max_lots": [1]}}, workers=2, progress=False)
        first.to_pickle({str(tmp_path / "first.pkl")!r})
        out = {{"again": json.loads(again.to_json(orient="records"))}}
    """)
    assert out["left"] == 0
    first = pd.read_pickle(tmp_path / "first.pkl").to_dict("records")
    expected = [(str(path), lots, skew) for path in (FIRST12000, UNTIL2330) for lots in (1, 2, 3) for skew in (0.5, 2)]
    assert [(row["input"], row["max_lots"], row["skew_steps"]) for row in first] == expected
    for row, (path, lots, skew) in zip(first, expected):
        assert pd.isna(row["error"])
        assert re.fullmatch(r"local:[12]", row["worker"])  # forked: no cluster was started
        summary = one_by_one(path, {"max_lots": lots, "skew_steps": skew})
        for name in SUMMARY_FIELDS:
            assert row[name] == summary[name] or (math.isnan(row[name]) and math.isnan(summary[name])), name
    # A second sweep in the same script forks again (the first left no thread behind).
    assert out["again"][0]["worker"] == "local:1" and out["again"][0]["error"] is None


@pytest.mark.parametrize("retries, deaths", [(0, 1), (2, 3)])
def test_a_run_whose_process_dies_goes_again_alone_and_then_is_an_error_row(tmp_path, retries, deaths):
    # One worker, so that the crashing run shares its batch with runs before and after it:
    # those come back once each, with their figures.
    out = run_script(tmp_path, f"""
        results = mbosim.sweep({str(FIRST12000)!r}, Crashing, {{"max_lots": [1, 2, 3, 4], "crash_on": [2]}},
                               workers=1, retries={retries}, progress=False)
        out = {{"rows": json.loads(results.to_json(orient="records"))}}
    """)
    assert out["left"] == 0
    found = out["rows"]
    assert [row["max_lots"] for row in found] == [1, 2, 3, 4]
    assert re.fullmatch(rf"KilledWorker: {deaths} workers died running it, the last local:1 \(pid \d+, killed by "
                        r"SIGKILL\)", found[1]["error"])
    assert found[1]["pnl"] is None and found[1]["worker"] is None
    for row in (found[0], found[2], found[3]):
        assert row["error"] is None
        assert row["pnl"] == one_by_one(FIRST12000, {"max_lots": row["max_lots"]})["pnl"]
