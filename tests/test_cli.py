"""The command line: convert and book on both formats, help, and one-line errors."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
import zstandard

import numpy as np

import mbosim
from mbosim import Result
from mbosim.cli import main
from mbosim.data.timefmt import span_text

from conftest import FIXTURES, fill_disk

DBN = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst"
LOBSTER = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"

DBN_BOOK = """\
ESH4 (dbn) at 2023-12-25T23:01:00.000000000Z: book after 2868 of 2868 events, tick 0.25
level  bid_size  bid_price  ask_price  ask_size
    1         6    4802.00    4802.50        15
    2        19    4801.75    4802.75        14
    3        27    4801.50    4803.00        26
"""
LOBSTER_BOOK = """\
AMZN (lobster) at 2012-06-21 09:30:01.000000000 America/New_York: book after 69 of 2001 events, tick 0.005
level  bid_size  bid_price  ask_price  ask_size
    1       100    223.840    223.950        60
    2       100    223.180    224.000       100
"""


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize("path, summary", [
    (DBN, "wrote 12000 rows (dbn, ESH4, tick 0.25)"),
    (LOBSTER, "wrote 2341 rows (lobster, AMZN, tick 0.005)"),
])
def test_convert_writes_the_events_to_parquet(tmp_path, capsys, path, summary):
    out_path = tmp_path / "out.parquet"
    assert run(capsys, "convert", path, "-o", out_path) == (0, f"{summary} to {out_path}\n", "")
    written, read = mbosim.read_parquet(out_path), mbosim.read_events(path)
    assert written.metadata() == read.metadata()
    assert all((a == b).all() for a, b in zip(written.columns().values(), read.columns().values()))


@pytest.mark.parametrize("at", ["23:01", "23:01:00.000000000", "2023-12-25T23:01:00Z",
                                "2023-12-25 18:01-05:00", "1703545260000000000"])
def test_book_of_a_dbn_file_at_a_time_given_any_way(capsys, at):
    # The excerpt ends 44 s before 23:01: the book is its last, and a warning says so.
    warning = (f"warning: --at {at} is after the data ends; the data covers 2023-12-25 00:00:00.000 to "
               "23:00:16.199 UTC (2023-12-24 18:00:00.000 to 2023-12-25 17:00:16.199 America/Chicago): "
               "23 h 00 min, 12,000 rows\n")
    assert run(capsys, "book", DBN, "--at", at, "--depth", 3) == (0, DBN_BOOK, warning)


def test_book_of_a_lobster_file_in_its_local_time(capsys):
    assert run(capsys, "book", LOBSTER, "--at", "09:30:01", "--depth", 2) == (0, LOBSTER_BOOK, "")
    assert run(capsys, "book", LOBSTER, "--at", "2012-06-21T09:30:01", "--depth", 2) == (0, LOBSTER_BOOK, "")
    code, out, err = run(capsys, "book", LOBSTER, "--at", "09:00", "--depth", 2)
    assert code == 0 and out.splitlines()[0].endswith("book after 0 of 2001 events, tick 0.005")
    # A time outside the data says so, and what the data covers.
    assert err == ("warning: --at 09:00 is before the data begins; the data covers 2012-06-21 13:30:00.017 to "
                   "13:42:37.487 UTC (2012-06-21 09:30:00.017 to 09:42:37.487 America/New_York): 12 min 37 s, "
                   "2,341 rows\n")
    assert "is after the data ends" in run(capsys, "book", LOBSTER, "--at", "09:43", "--depth", 2)[2]


@pytest.mark.parametrize("argv, message", [
    (["book", "missing.dbn", "--at", "1"], "[Errno 2] No such file or directory: 'missing.dbn'"),
    (["book", DBN, "--at", "noon"], "--at 'noon': not a time (HH:MM[:SS[.f]], an ISO date and time, or integer ns)"),
    (["book", DBN, "--at", "24:00"], "--at '24:00': not a time of day"),
    (["book", DBN, "--at", "1", "--depth", "0"], "--depth must be at least 1, not 0"),
    (["book", LOBSTER, "--at", "2012-06-21T09:30Z"],
     "--at '2012-06-21T09:30Z': give the local time in America/New_York, without an offset"),
    (["book", LOBSTER, "--at", "2012-06-22T09:30"], "--at '2012-06-22T09:30': the data is from 2012-06-21"),
    (["convert", DBN, "-o", "out.parquet", "--instrument", "NQH4"],
     f"{DBN}: no instrument 'NQH4' in the file; it holds ESH4 (17077)"),
    (["convert", LOBSTER, "-o", "x.parquet", "--tick-size", "0.01"],
     f"{LOBSTER}: line 581: price 223.795 is not a multiple of tick_size 0.01"),
])
def test_user_errors_are_one_line_and_exit_status_2(capsys, tmp_path, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    assert run(capsys, *argv) == (2, "", f"mbosim: error: {message}\n")
    assert not (tmp_path / "out.parquet").exists()


@pytest.mark.parametrize("argv", [[], ["book", DBN], ["frobnicate"], ["book", DBN, "--at", "1", "--depth", "x"],
                                  ["backtest", DBN, "--out", "x", "--multiplier", "fifty"]])
def test_usage_errors_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as exit_info:
        main([str(a) for a in argv])
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.match(r"mbosim( book| backtest)?: error: ", err)


BOOK = ["book", DBN, "--at", "1"]
BACKTEST = ["backtest", LOBSTER, "--out", "report"]
SWEEP = ["sweep", LOBSTER, "--strategy", "market_maker", "--out", "sweep"]


@pytest.mark.parametrize("argv, message", [
    ([*BOOK, "--tick-size", "inf"], "--tick-size must be finite, not 'inf'"),
    ([*BOOK, "--tick-size", "nan"], "--tick-size must be finite, not 'nan'"),
    ([*BOOK, "--tick-size", "-0.25"], "--tick-size must be positive, not -0.25"),
    ([*BOOK, "--depth", "99999999999"], "--depth must be at most 2147483647, not 99999999999"),
    ([*BOOK, "--depth", "0"], "--depth must be at least 1, not 0"),
    (["convert", DBN, "-o", "x.parquet", "--tick-size", "0"], "--tick-size must be positive, not 0.0"),
    ([*BACKTEST, "--latency-ns", str(2**63)], f"--latency-ns must be at most {2**63 - 1}, not {2**63}"),
    ([*BACKTEST, "--feed-ns", "-1"], "--feed-ns must not be negative, not -1"),
    ([*BACKTEST, "--maker-fee", "nan"], "--maker-fee must be finite, not 'nan'"),
    ([*BACKTEST, "--taker-fee=-inf"], "--taker-fee must be finite, not '-inf'"),
    ([*BACKTEST, "--maker-bps", "1e999"], "--maker-bps must be finite, not '1e999'"),
    ([*BACKTEST, "--taker-bps", "inf"], "--taker-bps must be finite, not 'inf'"),
    ([*BACKTEST, "--multiplier", "inf"], "--multiplier must be finite, not 'inf'"),
    ([*BACKTEST, "--multiplier", "1e308"], "--multiplier must be at most 1e+09, not 1e+308"),
    ([*BACKTEST, "--equity-interval-ns", str(2**64)], f"--equity-interval-ns must be at most {2**63 - 1}, not {2**64}"),
    ([*BACKTEST, "--seed", "-1"], "--seed must be at least 0, not -1"),
    ([*BACKTEST, "--seed", str(2**64)], f"--seed must be at most {2**64 - 1}, not {2**64}"),
    ([*SWEEP, "--workers", "100000"], "--workers must be at most 1024, not 100000"),
    ([*SWEEP, "--retries", "1001"], "--retries must be at most 1000, not 1001"),
    ([*SWEEP, "--top", "0"], "--top must be at least 1, not 0"),
    ([*SWEEP, "--latency-ns", "-1"], "--latency-ns must not be negative, not -1"),
    ([*SWEEP, "--tick-size", "inf"], "--tick-size must be finite, not 'inf'"),
])
def test_numeric_options_out_of_range_are_one_line_and_exit_status_2(capsys, tmp_path, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    assert run(capsys, *argv) == (2, "", f"mbosim: error: {message}\n")
    assert list(tmp_path.iterdir()) == []


def test_running_out_of_memory_is_one_line_and_exit_status_2(capsys, monkeypatch):
    def no_memory(*args, **kwargs):
        raise MemoryError()

    monkeypatch.setattr("mbosim.cli.options.read_events", no_memory)
    assert run(capsys, *BOOK) == (2, "", f"mbosim: error: not enough memory to run book on {DBN}\n")


def bomb(path):
    """A zstd DBN file that expands 70 MB from a few kB: the excerpt's first record repeated."""
    raw = zstandard.ZstdDecompressor().stream_reader(DBN.read_bytes(), read_across_frames=True).read()
    body_at = 8 + int.from_bytes(raw[4:8], "little")
    path.write_bytes(zstandard.ZstdCompressor().compress(raw[:body_at] + raw[body_at:body_at + 56] * 1_250_000))
    return path


def test_large_expansion_needs_allow_large(capsys, tmp_path):
    path = bomb(tmp_path / "bomb.dbn.zst")
    for argv in (["convert", path, "-o", tmp_path / "out.parquet"], ["book", path, "--at", "1"]):
        code, out, err = run(capsys, *argv)
        assert (code, out) == (2, "") and err.startswith(f"mbosim: error: {path}: decompresses to more than ")
        assert err.endswith("pass allow_large=True (on the command line --allow-large) to read it all the same\n")
        assert err.count("\n") == 1
    code, out, _ = run(capsys, "book", path, "--at", "1", "--allow-large")
    assert code == 0 and "book after 0 of 1 events" in out


def same_through_symlink(folder, path):
    link = folder / "link.dbn.zst"
    link.symlink_to(path)
    return link


@pytest.mark.parametrize("output, what", [
    (lambda folder, path: path, "the input"),
    (lambda folder, path: folder / ".." / folder.name / path.name, "the input, by another path"),
    (same_through_symlink, "the input, through a symlink"),
    (lambda folder, path: folder / "X_2012-06-21_orderbook_1.csv", "a LOBSTER input's orderbook file"),
])
@pytest.mark.parametrize("overwrite", [[], ["--overwrite"]])
def test_convert_never_writes_over_an_input(capsys, tmp_path, output, what, overwrite):
    dbn = tmp_path / DBN.name
    dbn.write_bytes(DBN.read_bytes())
    messages, orderbook = tmp_path / "X_2012-06-21_message_1.csv", tmp_path / "X_2012-06-21_orderbook_1.csv"
    messages.write_bytes(LOBSTER.read_bytes())
    orderbook.write_bytes((FIXTURES / "lobster_AMZN_2012-06-21_orderbook_1_first2000.csv").read_bytes())
    source = messages if "orderbook" in what else dbn
    target = output(tmp_path, dbn)
    before = {path: path.read_bytes() for path in (dbn, messages, orderbook)}
    code, out, err = run(capsys, "convert", source, "-o", target, *overwrite)
    hit = orderbook if "orderbook" in what else dbn
    assert (code, out) == (2, "")
    assert err == f"mbosim: error: {target}: is the input {hit}; write the Parquet file elsewhere\n"
    assert {path: path.read_bytes() for path in before} == before


def test_convert_replaces_another_file_only_with_overwrite(capsys, tmp_path):
    target = tmp_path / "out.parquet"
    target.write_bytes(b"keep me")
    assert run(capsys, "convert", DBN, "-o", target) == (
        2, "", f"mbosim: error: {target}: exists; pass --overwrite to replace it\n")
    assert target.read_bytes() == b"keep me"
    code, out, _ = run(capsys, "convert", DBN, "-o", target, "--overwrite")
    assert (code, out) == (0, f"wrote 12000 rows (dbn, ESH4, tick 0.25) to {target}\n")
    assert len(mbosim.read_parquet(target)) == 12000
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.parquet"]  # no temporary file left


@pytest.mark.parametrize("argv, words", [
    ([], ["convert", "book", "backtest"]),
    (["convert"], ["OUT.parquet", "--tick-size PRICE", "quote currency", "--instrument", "--overwrite",
                   "never one of the input files", "--allow-large", "decompression bomb"]),
    (["book"], ["--at TIME", "ns since the epoch", "ns after midnight", "levels", "--depth N"]),
    (["backtest"], ["--strategy NAME", "--param KEY=VALUE", "--latency-ns N", "--feed-ns N", "entry latency in ns",
                    "--maker-fee X", "per unit", "rebate", "--taker-fee Y", "--maker-bps BPS", "basis points",
                    "--multiplier M", "50 for ES", "--equity-interval-ns N", "--seed S", "--no-progress",
                    "--out DIR", "--plots", "report.png", "--html", "report.html", "market_maker:", "imbalance_taker:", "skew_steps:", "hold_ns:",
                    "default 1000000000"]),
])
def test_help_explains_every_option(capsys, argv, words):
    with pytest.raises(SystemExit) as exit_info:
        main([*argv, "--help"])
    assert exit_info.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    for word in words:
        assert word in text


def test_module_and_console_script_run_the_same_command_line(tmp_path):
    script = Path(sys.executable).with_name("mbosim")
    for command in ([sys.executable, "-m", "mbosim"], [str(script)]):
        # The excerpt's last time: its whole book, and no warning.
        result = subprocess.run([*command, "book", str(DBN), "--at", "23:00:16.199079516", "--depth", "3"],
                                capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stdout, result.stderr) == \
            (0, DBN_BOOK.replace("23:01:00.000000000Z", "23:00:16.199079516Z"), "")
        result = subprocess.run([*command, "book", str(tmp_path / "none.dbn"), "--at", "1"],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 2 and result.stderr.count("\n") == 1


DBN_SPAN = ("  data: 2023-12-25 00:00:00.000 to 23:00:16.199 UTC (2023-12-24 18:00:00.000 to 2023-12-25 "
            "17:00:16.199 America/Chicago): 23 h 00 min, 12,000 rows, continuous trading 16.1 s")


@pytest.mark.parametrize("path, argv, first_line, second_line", [
    (LOBSTER, ["--param", "size=100", "--maker-fee", "-0.002", "--taker-fee", "0.003", "--allow-crossed-book"],
     "market_maker on AMZN (lobster, 2012-06-21): 2,341 rows in ", "  tick 0.005, multiplier 1"),
    (DBN, ["--strategy", "imbalance_taker", "--multiplier", "50", "--latency-ns", "100000", "--feed-ns", "20000",
           "--taker-bps", "0.5", "--plots"], "imbalance_taker on ESH4 (dbn, 2023-12-25): 12,000 rows in ",
     "  tick 0.25, multiplier 50"),
    (DBN, ["--strategy", "market_maker_compiled", "--clock", "receive", "--response-ns", "1000", "--plots"],
     "market_maker_compiled on ESH4 (dbn, 2023-12-25): 12,000 rows in ",
     "  tick 0.25, multiplier 50 from the ES contract (--multiplier to change it)"),
])
def test_backtest_prints_the_summary_and_writes_the_report(capsys, tmp_path, path, argv, first_line, second_line):
    out_dir = tmp_path / "report"
    code, out, err = run(capsys, "backtest", path, *argv, "--no-progress", "--out", out_dir)
    crossed = path == LOBSTER  # a level-1 file: its replayed book goes stale
    assert (code, "warning: the recorded book was locked or crossed" in err) == (0, crossed)
    lines = out.splitlines()
    assert lines[:2] == [lines[0], second_line] and lines[0].startswith(first_line)
    # What the data covered, also in the saved result.
    saved = Result.load(out_dir)
    assert lines[2] == (DBN_SPAN if path == DBN else f"  data: {span_text(saved.span)}")
    assert saved.span["rows"] == saved.summary["rows"] and saved.span["trading_s"] > 0
    plots = "--plots" in argv
    table = [line.split() for line in lines[3:-2 if plots else -1]]
    assert [row[0] for row in table] == list(saved.summary)
    assert dict(table)["fills"] == str(saved.summary["fills"]) == str(len(saved.fills))
    wrote = f"wrote fills.parquet, orders.parquet, equity.parquet, summary.json, manifest.json to {out_dir}"
    if plots:  # the pictures only when asked for
        assert lines[-2:] == [wrote, f"report: {out_dir / 'report.png'}, {out_dir / 'queue.png'}"]
        assert (out_dir / "report.png").stat().st_size > 10_000 and (out_dir / "queue.png").stat().st_size > 10_000
    else:
        assert lines[-1] == wrote
        assert sorted(saved.manifest["files"]) == ["equity.parquet", "fills.parquet", "orders.parquet",
                                                   "summary.json"]


def test_backtest_draws_a_users_strings_as_text_and_keeps_the_result_when_a_picture_fails(tmp_path):
    # Run in a process of its own: numpy's overflow warnings are errors under pytest.
    mine = tmp_path / "mine.py"
    mine.write_text("import dataclasses\nimport mbosim\n\n\n@dataclasses.dataclass\n"
                    "class Dollars(mbosim.MarketMaker):\n    name = 'mm $x^{$'\n    note: str = ''\n")
    command = [sys.executable, "-m", "mbosim", "backtest", str(DBN), "--no-progress", "--plots", "--html"]
    drawn = subprocess.run([*command, "--strategy", f"{mine}:Dollars", "--param", "note=$\\frac{1}$",
                            "--out", str(tmp_path / "dollars")], capture_output=True, text=True, timeout=120)
    assert (drawn.returncode, drawn.stderr) == (0, "")
    assert drawn.stdout.splitlines()[-1] == "report: " + ", ".join(
        str(tmp_path / "dollars" / name) for name in ("report.png", "queue.png", "report.html"))
    # A picture that cannot be drawn (here queue.png, made to fail) costs only itself.
    failing = ("import sys\nfrom mbosim.cli import main\nfrom mbosim.report import queue_png\n\n"
               "def fail(result):\n    raise ValueError('Axis limits cannot be NaN or Inf')\n\n"
               "queue_png.draw_queue = fail\nsys.exit(main(sys.argv[1:]))\n")
    huge = subprocess.run([sys.executable, "-c", failing, *command[3:], "--out", str(tmp_path / "huge")],
                          capture_output=True, text=True, timeout=120)
    warned = [line for line in huge.stderr.splitlines() if line.startswith("warning:")]
    assert (huge.returncode, warned) == (0, ["warning: queue.png was not drawn: Axis limits cannot be NaN or Inf"])
    assert huge.stdout.splitlines()[-1] == f"report: {tmp_path / 'huge' / 'report.png'}, " \
                                          f"{tmp_path / 'huge' / 'report.html'}"
    saved = Result.load(tmp_path / "huge")
    assert sorted(os.listdir(tmp_path / "huge")) == sorted([*saved.manifest["files"], "manifest.json"])
    assert saved.manifest["not_drawn"] == {"queue.png": "Axis limits cannot be NaN or Inf"}
    assert saved.summary["fills"] > 0


@pytest.mark.parametrize("argv, message", [
    (["--strategy", "mm"], "unknown strategy 'mm'; known: market_maker, imbalance_taker, market_maker_compiled, "
                           "imbalance_taker_compiled, queue_probe, or FILE.py:CLASS or MODULE:CLASS for one of "
                           "your own"),
    (["--param", "size=0"], "market_maker: size must be an integer of at least 1, not 0"),
    (["--param", "size=lots"], "market_maker: parameter size must be an integer, not 'lots'"),
    (["--param", "depth=3"], "market_maker: unknown parameter 'depth'; its parameters: size, max_lots, skew_steps"),
    (["--param", "size"], "--param 'size': give KEY=VALUE"),
    (["--latency-ns", "-5"], "--latency-ns must not be negative, not -5"),
    (["--feed-ns", "-1"], "--feed-ns must not be negative, not -1"),
    (["--multiplier", "0"], "--multiplier must be positive, not 0.0"),
    (["--equity-interval-ns", "0"], "--equity-interval-ns must be at least 1, not 0"),
])
def test_backtest_user_errors_are_one_line_and_write_nothing(capsys, tmp_path, argv, message):
    code, out, err = run(capsys, "backtest", LOBSTER, *argv, "--out", tmp_path / "report")
    assert (code, out, err) == (2, "", f"mbosim: error: {message}\n")
    assert not (tmp_path / "report").exists()


def test_backtest_of_a_missing_file(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert run(capsys, "backtest", "missing.dbn", "--out", "report") == (
        2, "", "mbosim: error: [Errno 2] No such file or directory: 'missing.dbn'\n")
    assert not (tmp_path / "report").exists()


# ---- output folders ---------------------------------------------------------------------

def manifest(folder):
    return json.loads((folder / "manifest.json").read_text())


def test_backtest_refuses_a_folder_holding_a_result_unless_overwrite(capsys, tmp_path):
    out_dir = tmp_path / "report"
    argv = ["backtest", DBN, "--strategy", "imbalance_taker", "--no-progress", "--out", out_dir]
    assert run(capsys, *argv)[0] == 0
    first = manifest(out_dir)
    assert (first["strategy"], first["inputs"][0]["path"]) == ("imbalance_taker", str(DBN))
    assert sorted(first["files"]) == ["equity.parquet", "fills.parquet", "orders.parquet", "summary.json"]

    argv[3] = "market_maker"
    assert run(capsys, *argv) == (2, "", f"mbosim: error: --out {out_dir} holds a result already (equity.parquet, "
                                         "fills.parquet, manifest.json, orders.parquet, summary.json); give "
                                         "--overwrite to replace it\n")
    assert manifest(out_dir) == first
    code, out, err = run(capsys, *argv, "--overwrite")
    assert (code, err) == (0, "")
    assert Result.load(out_dir).manifest["run_id"] != first["run_id"]
    assert Result.load(out_dir).strategy == "market_maker"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report"]


@pytest.mark.parametrize("make, out, message", [
    (lambda tmp: (tmp / "report").write_text("x"), "report",
     "--out {tmp}/report: {tmp}/report is a file; expected a folder there, or nothing"),
    (lambda tmp: (tmp / "file").write_text("x"), "file/report",
     "--out {tmp}/file/report: {tmp}/file is a file; expected a folder there"),
    (lambda tmp: (tmp / "report").mkdir() or (tmp / "report" / "notes.txt").write_text("x"), "report",
     "--out {tmp}/report holds files that are not part of a result (notes.txt); give a new or empty folder"),
    (lambda tmp: (tmp / "report").mkdir() or (tmp / "report" / "results.parquet").write_text("x"), "report",
     "--out {tmp}/report holds files that are not part of a result (results.parquet); give a new or empty folder"),
    pytest.param(lambda tmp: (tmp / "locked").mkdir(mode=0o500), "locked/report",
                 "--out {tmp}/locked/report: cannot write in {tmp}/locked (permission denied)",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")),
])
def test_backtest_out_that_cannot_take_a_result_is_refused_before_the_run(capsys, tmp_path, make, out, message):
    make(tmp_path)
    before = sorted(p.name for p in tmp_path.rglob("*"))
    # The input is missing: had the run started, that would be the error.
    code, stdout, err = run(capsys, "backtest", tmp_path / "missing.dbn", "--out", tmp_path / out, "--overwrite")
    assert (code, stdout, err) == (2, "", f"mbosim: error: {message.format(tmp=tmp_path)}\n")
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("contents, argv, message", [
    (["results.parquet", "manifest.json"], [],
     "--out {out} holds a result already (manifest.json, results.parquet); give --overwrite to replace it"),
    (["partial/"], [], "--out {out} holds an unfinished sweep (partial/); --resume finishes it, --overwrite "
                       "starts anew"),
    (["notes.txt"], ["--overwrite"], "--out {out} holds files that are not part of a result (notes.txt); give a "
                                     "new or empty folder"),
    (["fills.parquet"], ["--resume"], "--out {out} holds files that are not part of a result (fills.parquet); "
                                      "give a new or empty folder"),
])
def test_sweep_out_that_cannot_take_a_result_is_refused_before_anything_runs(capsys, tmp_path, contents, argv,
                                                                             message):
    out_dir = tmp_path / "sweep"
    out_dir.mkdir()
    for name in contents:
        if name.endswith("/"):
            (out_dir / name).mkdir()
        else:
            (out_dir / name).write_text("x")
    before = sorted(p.name for p in out_dir.rglob("*"))
    code, stdout, err = run(capsys, "sweep", DBN, "--strategy", "market_maker", "--out", out_dir, *argv)
    assert (code, stdout, err) == (2, "", f"mbosim: error: {message.format(out=out_dir)}\n")
    assert sorted(p.name for p in out_dir.rglob("*")) == before


def test_a_strategy_of_ones_own_runs_from_its_file_and_help_lists_its_parameters(capsys, tmp_path):
    mine = tmp_path / "mine.py"
    mine.write_text("import dataclasses\nimport mbosim\n\n\n@dataclasses.dataclass\n"
                    "class JoinBid(mbosim.Strategy):\n    \"\"\"Joins the best bid once.\"\"\"\n\n"
                    "    size: int = dataclasses.field(default=1, metadata={'help': 'units to bid'})\n\n"
                    "    def on_start(self, ctx):\n        ctx.place('B', ctx.book_top()[0], self.size)\n")
    with pytest.raises(SystemExit):
        main(["backtest", "x", "--strategy", f"{mine}:JoinBid", "--help"])
    shown = capsys.readouterr().out
    assert f"  {mine}:JoinBid: Joins the best bid once.\n    size: units to bid (int, default 1)\n" in shown
    code, out, err = run(capsys, "backtest", DBN, "--strategy", f"{mine}:JoinBid", "--param", "size=3",
                         "--no-progress", "--out", tmp_path / "report")
    assert (code, err) == (0, "") and out.startswith("JoinBid on ESH4")
    assert Result.load(tmp_path / "report").orders["size"].tolist() == [3]


def test_a_warning_about_the_data_is_one_line_on_stderr(tmp_path, capsys):
    # A LOBSTER message file without its orderbook file: the book starts partial.
    path = tmp_path / "X_2012-06-21_message_1.csv"
    path.write_bytes(LOBSTER.read_bytes())
    code, out, err = run(capsys, "book", path, "--at", "09:30:01", "--depth", 1)
    assert code == 0 and out.startswith("X (lobster) at 2012-06-21 09:30:01.000000000 America/New_York")
    assert err == (f"warning: {path}: the book starts partial (no X_2012-06-21_orderbook_1.csv beside it): "
                   "orders resting before the first message show only as they are cancelled or executed\n")


def test_a_full_disk_during_convert_names_the_output_and_leaves_nothing(tmp_path, capsys, monkeypatch):
    out = tmp_path / "out.parquet"
    fill_disk(monkeypatch, room=4096)
    assert run(capsys, "convert", DBN, "-o", out) == (
        2, "", f"mbosim: error: {out}: cannot write it (No space left on device)\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("ts, metadata, line", [
    # CME from DBN: UTC, and the venue's Chicago.
    ([1703545200123456789, 1703547000999999999],
     {"source": "dbn", "instrument": "ESH4", "time_zone": "UTC", "date": "2023-12-25"},
     "2023-12-25 23:00:00.123 to 23:30:00.999 UTC (2023-12-25 17:00:00.123 to 17:30:00.999 America/Chicago): "
     "30 min 01 s, 2 rows"),
    # Something else in UTC: UTC alone.
    ([1703545200000000000, 1703545202000000000], {"source": "dbn", "instrument": "XYZ", "time_zone": "UTC"},
     "2023-12-25 23:00:00.000 to 23:00:02.000 UTC: 2.0 s, 2 rows"),
    # LOBSTER: ns after midnight in New York; without a date, only the clock.
    ([34200_000_000_000, 34200_350_000_000], {"source": "lobster", "time_zone": "America/New_York",
                                              "date": "2012-06-21"},
     "2012-06-21 13:30:00.000 to 13:30:00.350 UTC (2012-06-21 09:30:00.000 to 09:30:00.350 America/New_York): "
     "350 ms, 2 rows"),
    ([34200_000_000_000, 34202_000_000_000], {"source": "lobster", "time_zone": "America/New_York", "date": None},
     "09:30:00 to 09:30:02 America/New_York: 2.0 s, 2 rows"),
    ([], {"source": "dbn", "time_zone": "UTC"}, "no rows"),
])
def test_the_span_of_the_data_is_said_in_utc_and_the_venues_zone(ts, metadata, line):
    from mbosim.data.timefmt import data_span

    span = data_span(np.array(ts, np.int64), metadata)
    assert span_text(span) == line and span["rows"] == len(ts)
    if ts:
        assert (span["first_ns"], span["last_ns"], span["duration_s"]) == (ts[0], ts[-1], (ts[-1] - ts[0]) / 1e9)
