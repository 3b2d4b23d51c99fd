"""The command line: convert and book on both formats, help, and one-line errors."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

import mbosim
from mbosim.cli import main

from conftest import FIXTURES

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
    assert run(capsys, "book", DBN, "--at", at, "--depth", 3) == (0, DBN_BOOK, "")


def test_book_of_a_lobster_file_in_its_local_time(capsys):
    assert run(capsys, "book", LOBSTER, "--at", "09:30:01", "--depth", 2) == (0, LOBSTER_BOOK, "")
    assert run(capsys, "book", LOBSTER, "--at", "2012-06-21T09:30:01", "--depth", 2) == (0, LOBSTER_BOOK, "")
    code, out, _ = run(capsys, "book", LOBSTER, "--at", "09:00", "--depth", 2)
    assert code == 0 and out.splitlines()[0].endswith("book after 0 of 2001 events, tick 0.005")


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


@pytest.mark.parametrize("argv", [[], ["book", DBN], ["frobnicate"], ["book", DBN, "--at", "1", "--depth", "x"]])
def test_usage_errors_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as exit_info:
        main([str(a) for a in argv])
    assert exit_info.value.code == 2
    assert re.match(r"mbosim( book)?: error: ", capsys.readouterr().err.splitlines()[-1])


@pytest.mark.parametrize("argv, words", [
    ([], ["convert", "book"]),
    (["convert"], ["OUT.parquet", "--tick-size PRICE", "quote currency", "--instrument"]),
    (["book"], ["--at TIME", "ns since the epoch", "ns after midnight", "levels", "--depth N"]),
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
        result = subprocess.run([*command, "book", str(DBN), "--at", "23:01", "--depth", "3"],
                                capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stdout, result.stderr) == (0, DBN_BOOK, "")
        result = subprocess.run([*command, "book", str(tmp_path / "none.dbn"), "--at", "1"],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 2 and result.stderr.count("\n") == 1
