"""The command line for level-2 data: a backtest of a level-2 file with a queue
model, grade and calibrate, and their one-line errors."""

import json

import pandas as pd
import pytest

import mbosim
from mbosim.cli import main

from conftest import FIXTURES

ESH4 = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def l2_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("l2") / "esh4.l2.parquet"
    mbosim.to_l2(mbosim.read_events(ESH4), 10).to_parquet(path)
    return path


def test_backtest_of_a_level2_file(capsys, tmp_path, l2_file):
    code, out, err = run(capsys, "backtest", l2_file, "--queue-model", "power3:3", "--out", tmp_path / "r",
                         "--no-progress")
    assert code == 0, err
    assert "  level-2 data (10 levels): queue model power3:3\n" in out
    result = mbosim.Result.load(tmp_path / "r")
    assert result.settings["queue_model"] == "power3:3"
    same = mbosim.backtest(mbosim.read_l2(l2_file), mbosim.MarketMaker(), queue_model="power3:3", progress=False)
    assert result.summary["fills"] == same.summary["fills"] and result.summary["pnl"] == same.summary["pnl"]


def test_grade_writes_its_tables_and_picture(capsys, tmp_path):
    code, out, err = run(capsys, "grade", ESH4, "--models", "risk_averse,log2", "--latency-ns", 100000,
                         "--out", tmp_path / "g")
    assert code == 0, err
    assert "market_maker on ESH4 (dbn, 2023-12-25), 10-level view: 2 queue models graded in" in out
    table = pd.read_csv(tmp_path / "g" / "grade.csv")
    assert list(table["model"]) == ["risk_averse", "log2"]
    assert {"fills", "volume", "pnl", "ahead_mae", "ahead_bias"} <= set(table.columns)
    for name in ("runs.csv", "paired.csv", "orders.parquet", "grade.png"):
        assert (tmp_path / "g" / name).stat().st_size > 0


def test_calibrate_writes_a_model_a_backtest_takes(capsys, tmp_path, l2_file):
    fitted = tmp_path / "fitted.json"
    code, out, err = run(capsys, "calibrate", ESH4, "--model", "power3", "--split", "0.5", "--strategy",
                         "queue_probe", "--param", "every_ns=2000000000", "--param", "hold_ns=20000000000",
                         "--out", fitted)
    assert code == 0, err
    model = json.loads(fitted.read_text())
    assert model["model"] == "power3" and 0 < model["param"] <= 100
    assert out.startswith(f"fitted power3:{model['param']:g} on 1 file(s) in ")
    code, out, err = run(capsys, "backtest", l2_file, "--queue-model", fitted, "--out", tmp_path / "r",
                         "--no-progress")
    assert code == 0, err
    assert f"queue model power3:{model['param']:g}" in out


@pytest.mark.parametrize("argv, message", [
    (["backtest", ESH4, "--queue-model", "log", "--out", "{tmp}/r"],
     f"--queue-model applies to level-2 data; {ESH4} holds MBO events, whose queues are exact"),
    (["backtest", "{l2}", "--queue-model", "fifo", "--out", "{tmp}/r"], "queue model 'fifo' does not exist"),
    (["backtest", "{l2}", "--queue-model", "cancel_curve:-1", "--out", "{tmp}/r"],
     "queue model cancel_curve: k must be a number above -1 and below 1, not -1.0"),
    (["grade", "{l2}", "--out", "{tmp}/g"], "holds level-2 data; grading and calibration need MBO files"),
    (["grade", ESH4, "--models", "power3:0", "--out", "{tmp}/g"], "queue model power3: n must be a number above 0"),
    (["grade", ESH4, "--levels", "0", "--out", "{tmp}/g"], "--levels must be at least 1, not 0"),
    (["calibrate", ESH4, "--split", "2", "--out", "{tmp}/f.json"], "--split must be between 0 and 1, not 2.0"),
    (["calibrate", ESH4, "--out", "{tmp}/f.txt"], "the fitted model is a .json file"),
    (["calibrate", "{l2}", "--out", "{tmp}/f.json"], "holds level-2 data; grading and calibration need MBO files"),
])
def test_level2_errors_are_one_line(capsys, tmp_path, l2_file, argv, message):
    argv = [str(item).format(tmp=tmp_path, l2=l2_file) for item in argv]
    code, out, err = run(capsys, *argv)
    assert code == 2 and out == ""
    assert err.startswith("mbosim: error: ") and message in err and err.count("\n") == 1
