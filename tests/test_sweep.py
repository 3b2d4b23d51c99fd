"""Parameter sweeps on Dask: the same rows as backtests run one by one, error rows
for failed runs, no run lost or doubled when a worker dies, the ranking, the heat
map and the command line; every cluster a test starts is gone when it ends."""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import http.server
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from multiprocessing import resource_tracker
from typing import ClassVar

import dask
import numpy as np
import pandas as pd
import psutil
import pytest
from distributed import Client, LocalCluster

import mbosim
from mbosim import SUMMARY_FIELDS, Fees, Latency
from mbosim.cli import main

from conftest import FIXTURES, shared_file

UNTIL2330 = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"
FIRST12000 = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst"
AMZN = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
COUNTS = {"volume", "fills", "maker_fills", "taker_fills", "min_position", "max_position", "final_position",
          "orders", "cancels", "modifies", "callbacks", "rows", "start_ns", "end_ns", "orders_rested", "orders_rejected"}


# ---- clusters that leave nothing behind -------------------------------------------------

def _running() -> tuple[set[str], set[int], set[tuple[str, int]]]:
    me = psutil.Process()
    # Threads that live as long as the process by their libraries' design: distributed's
    # one offload thread and tqdm's monitor of its bars, each started on first use.
    threads = {f"{t.name}:{t.ident}" for t in threading.enumerate()
               if not t.name.startswith(("Dask-Offload", "tqdm_monitor"))}
    children = {f"{child.pid}: {' '.join(child.cmdline())[:200]}" for child in me.children(recursive=True)}
    connections = getattr(me, "net_connections", None) or me.connections  # psutil < 6 has only the latter
    listening = {tuple(c.laddr) for c in connections("inet") if c.status == psutil.CONN_LISTEN}
    return threads, children, listening


@contextlib.contextmanager
def nothing_left_running():
    """Fails unless the threads, child processes and listening sockets of this process
    are back to what they were (waiting a little for those that are closing)."""
    # The standard library's one resource tracker process, started by the first
    # spawned process and kept for the life of this one, is there from the start.
    resource_tracker.ensure_running()
    before = _running()
    yield
    deadline = time.monotonic() + 15
    while True:
        extra = [now - then for now, then in zip(_running(), before)]
        if not any(extra) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert extra == [set(), set(), set()], "left running: threads, child processes, listening sockets"


@contextlib.contextmanager
def local_cluster(workers: int = 2):
    """A local cluster of worker processes as the sweep starts its own, and its address."""
    with nothing_left_running(), dask.config.set({"distributed.scheduler.worker-saturation": 1.0}), \
            LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def scheduler():
    """The address of a two-worker cluster shared by the tests of this module."""
    with local_cluster() as cluster:
        yield cluster.scheduler_address


# ---- what the rows must be -------------------------------------------------------------------

@dataclasses.dataclass
class Pausing(mbosim.MarketMaker):
    """The market maker after a pause at its start, so that runs are in flight long
    enough to be caught; with ``crash`` it kills the worker process running it."""

    name: ClassVar[str] = "pausing"

    pause_s: float = 0.0
    crash: bool = False

    def on_start(self, ctx):
        if self.crash:
            from distributed import get_worker

            get_worker()  # raises outside a worker: never kill the test's own process
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(self.pause_s)
        super().on_start(ctx)


def one_by_one(path, strategy, params, **settings):
    """The summary of the same backtest, run here without Dask."""
    return mbosim.backtest(mbosim.read_events(path), strategy(**params) if isinstance(strategy, type)
                           else mbosim.make_strategy(strategy, params), progress=False, **settings).summary


def assert_figures(row, summary):
    for name in SUMMARY_FIELDS:
        expected, got = summary[name], row[name]
        if isinstance(expected, float) and math.isnan(expected):
            assert math.isnan(got), name
        else:
            assert got == expected, name


def assert_table(results, keys):
    assert list(results.columns) == ["input", *keys, *SUMMARY_FIELDS, "run_seconds", "worker", "error"]
    dtypes = {name: str(dtype) for name, dtype in results.dtypes.items()}
    assert {name: dtypes[name] for name in ("input", "run_seconds", "worker", "error")} == {
        "input": "string", "run_seconds": "float64", "worker": "string", "error": "string"}
    assert {name: dtypes[name] for name in SUMMARY_FIELDS} == {
        name: "Int64" if name in COUNTS else "float64" for name in SUMMARY_FIELDS}


# ---- the main path --------------------------------------------------------------------------

def real_pair(data_dir, which):
    if which == "excerpts":
        return [UNTIL2330, AMZN]
    return [shared_file(data_dir, "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"),
            shared_file(data_dir, "lobster_AMZN_2012-06-21_message_1.csv")]


@pytest.mark.parametrize("which", ["excerpts", "full files"])
def test_a_sweep_equals_the_backtests_run_one_by_one(scheduler, data_dir, which):
    inputs = real_pair(data_dir, which)
    grid = {"max_lots": ["1", "3"], "skew_steps": [0.5, 2]}  # text and numbers, converted alike
    # The AMZN files are level 1, their replayed books stale: they test the mechanics only.
    settings = dict(latency=Latency(entry_ns=100_000), fees=Fees(maker_per_unit=0.2), multiplier=50.0, seed=3,
                    allow_crossed_book=True)
    results = mbosim.sweep(inputs, "market_maker", grid, scheduler=scheduler, progress=False, **settings)

    assert_table(results, ["max_lots", "skew_steps", "size"])  # the grid's keys, then the others at their defaults
    assert results["size"].tolist() == [1] * len(results)
    assert (results["max_lots"].dtype, results["skew_steps"].dtype) == (np.int64, np.float64)
    expected_runs = [(str(path), lots, skew) for path in inputs for lots in (1, 3) for skew in (0.5, 2.0)]
    assert list(zip(results["input"], results["max_lots"], results["skew_steps"])) == expected_runs
    assert results["error"].isna().all()
    assert results["worker"].str.startswith("tcp://127.0.0.1:").all()
    assert (results["run_seconds"] > 0).all()
    for (path, lots, skew), (_, row) in zip(expected_runs, results.iterrows()):
        summary = one_by_one(path, "market_maker", {"max_lots": lots, "skew_steps": skew}, **settings)
        assert list(summary) == list(SUMMARY_FIELDS)
        assert {name for name, value in summary.items() if isinstance(value, int)} == COUNTS
        assert_figures(row, summary)
    assert results["fills"].gt(0).all()  # the runs trade: equal figures are not all zeros


def test_without_a_scheduler_the_sweep_starts_a_local_cluster_and_closes_it(capsys):
    with nothing_left_running():
        results = mbosim.sweep(FIRST12000, "imbalance_taker", {"threshold": [0.3, 0.6]}, workers=2,
                               retries=1, progress=False)
    assert list(results["threshold"]) == [0.3, 0.6]
    assert results["error"].isna().all()
    for threshold, (_, row) in zip((0.3, 0.6), results.iterrows()):
        assert_figures(row, one_by_one(FIRST12000, "imbalance_taker", {"threshold": threshold}))
    assert capsys.readouterr() == ("", "")  # progress=False: nothing printed


def test_a_warning_about_an_inputs_data_comes_back_once_from_the_workers(scheduler, tmp_path):
    alone = tmp_path / "X_2012-06-21_message_1.csv"  # without its orderbook file
    alone.write_bytes(AMZN.read_bytes())
    with pytest.warns(mbosim.PartialBookWarning) as warned:
        results = mbosim.sweep([alone, AMZN], "market_maker", {"max_lots": [1, 2]}, scheduler=scheduler,
                               progress=False, allow_crossed_book=True)
    assert results["error"].isna().all()
    assert [str(w.message) for w in warned] == [
        f"{alone}: the book starts partial (no X_2012-06-21_orderbook_1.csv beside it): orders resting before the "
        "first message show only as they are cancelled or executed"]


def test_inputs_given_as_urls_are_read_through_fsspec_with_the_lobster_orderbook(scheduler):
    # Without its orderbook file the LOBSTER replay starts from an empty book and differs.
    local, remote = (mbosim.sweep(path, "market_maker", {}, scheduler=scheduler, progress=False,
                                  allow_crossed_book=True) for path in (AMZN, AMZN.as_uri()))
    assert remote["input"].tolist() == [AMZN.as_uri()] and remote["error"].isna().all()
    assert_figures(remote.iloc[0], local.iloc[0])
    assert_figures(local.iloc[0], one_by_one(AMZN, "market_maker", {}, allow_crossed_book=True))


# ---- faults ------------------------------------------------------------------------------

def test_a_bad_file_and_a_bad_parameter_value_give_error_rows_and_the_rest_runs(scheduler, tmp_path, capsys):
    junk = tmp_path / "junk.dbn"
    junk.write_bytes(b"DBN\x01 not really")
    missing = tmp_path / "missing.dbn"
    results = mbosim.sweep([UNTIL2330, junk, missing], "market_maker", {"max_lots": [2, 0]},
                           scheduler=scheduler, progress=True)

    refused = "ValueError: market_maker: max_lots must be an integer of at least 1, not 0"
    errors = {(path, lots): error for path, lots, error in zip(results["input"], results["max_lots"],
                                                               results["error"].fillna(""))}
    assert errors == {
        (str(UNTIL2330), 2): "",
        (str(UNTIL2330), 0): refused,
        (str(junk), 2): errors[(str(junk), 2)],
        (str(junk), 0): refused,  # the strategy is built before the file is read
        (str(missing), 2): f"FileNotFoundError: [Errno 2] No such file or directory: '{missing}'",
        (str(missing), 0): refused,
    }
    assert re.fullmatch(rf"ValueError: {re.escape(str(junk))}: .+", errors[(str(junk), 2)])
    failed = results["error"].notna()
    assert failed.sum() == 5
    assert results.loc[failed, ["pnl", "fills"]].isna().all().all()
    assert_figures(results.iloc[0], one_by_one(UNTIL2330, "market_maker", {"max_lots": 2}))

    err = capsys.readouterr().err
    for path, lots in [(p, m) for p, m in errors if errors[(p, m)]]:
        assert f"failed: {path} max_lots={lots}: {errors[(path, lots)]}\n" in err


def test_a_worker_killed_mid_sweep_loses_no_run_and_doubles_none():
    inputs, lots = [UNTIL2330, FIRST12000], [1, 2, 3, 4]
    with local_cluster() as cluster, Client(cluster) as client:
        pids = client.run(os.getpid)
        with ThreadPoolExecutor(1) as pool:
            running = pool.submit(mbosim.sweep, inputs, Pausing, {"max_lots": lots, "pause_s": [0.4]},
                                  scheduler=cluster.scheduler_address, progress=False)
            deadline = time.monotonic() + 60
            victim = None
            while victim is None and time.monotonic() < deadline and not running.done():
                busy = [address for address, keys in client.processing().items()
                        if any(str(key).startswith("mbosim-sweep-") for key in keys)]
                victim = busy[0] if busy else time.sleep(0.01)
            assert victim is not None, "no run was seen in flight"
            os.kill(pids[victim], signal.SIGKILL)
            results = running.result(timeout=120)
        # What the scheduler says the dead worker was running: those runs came from another.
        removed = [msg for _, msg in client.get_events(victim)
                   if isinstance(msg, dict) and msg.get("action") == "remove-worker"]
    in_flight = {int(str(key).rsplit("-", 1)[1]) for msg in removed for key in msg["processing-tasks"]}
    assert in_flight, "the killed worker was running none of the sweep's runs"
    assert all(results.loc[index, "worker"] != victim for index in in_flight)

    assert_table(results, ["max_lots", "pause_s", "size", "skew_steps", "crash"])
    assert list(zip(results["input"], results["max_lots"])) == [(str(p), m) for p in inputs for m in lots]
    assert results["error"].isna().all()
    for (_, row), (path, max_lots) in zip(results.iterrows(), [(p, m) for p in inputs for m in lots]):
        assert_figures(row, one_by_one(path, "market_maker", {"max_lots": max_lots}))


def test_a_run_that_kills_every_worker_it_meets_becomes_an_error_row_after_its_retries():
    with nothing_left_running():
        results = mbosim.sweep(FIRST12000, Pausing, {"crash": [False, True]}, workers=2, retries=1,
                               progress=False)
    assert results["error"].iloc[0] is pd.NA
    assert_figures(results.iloc[0], one_by_one(FIRST12000, "market_maker", {}))
    assert re.fullmatch(r"KilledWorker: 2 workers died running it, the last tcp://127\.0\.0\.1:\d+",
                        results["error"].iloc[1])
    assert pd.isna(results["pnl"].iloc[1]) and pd.isna(results["worker"].iloc[1])


@dataclasses.dataclass
class CrashOn(Pausing):
    """`Pausing` that kills its worker when its max_lots is `crash_on`."""

    name: ClassVar[str] = "crash_on"

    crash_on: int = 0

    def __post_init__(self):
        super().__post_init__()
        self.crash = self.max_lots == self.crash_on


def test_a_worker_that_dies_takes_only_the_run_it_was_running():
    # Four runs on two workers, the first of which kills its worker at once: a worker
    # that held a second run queued behind it would lose that one too, with no
    # retries left.
    with nothing_left_running():
        results = mbosim.sweep(FIRST12000, CrashOn, {"max_lots": [1, 2, 3, 4], "crash_on": [1],
                                                     "pause_s": [0.3]}, workers=2, retries=0, progress=False)
    errors = results["error"].fillna("").tolist()
    assert [bool(error) for error in errors] == [True, False, False, False]
    assert re.fullmatch(r"KilledWorker: 1 workers died running it, the last tcp://127\.0\.0\.1:\d+", errors[0])
    for max_lots in (2, 3):
        assert_figures(results.iloc[max_lots - 1], one_by_one(FIRST12000, "market_maker", {"max_lots": max_lots}))


def test_the_local_cluster_listens_on_127_0_0_1_only_and_serves_a_dashboard_only_when_asked(capsys):
    for dashboard in (False, True):
        with nothing_left_running():
            before, err, status = _listening(), "", None
            with ThreadPoolExecutor(1) as pool:
                running = pool.submit(mbosim.sweep, FIRST12000, Pausing, {"pause_s": [2.0]}, workers=1,
                                      progress=False, dashboard=dashboard)
                listening: set[tuple[str, int]] = set()
                while not running.done():
                    listening |= _listening() - before
                    err += capsys.readouterr().err
                    link = re.fullmatch(r"sweep: dashboard at (http://127\.0\.0\.1:\d+/status)\n", err)
                    if link and status is None:
                        with urllib.request.urlopen(link[1], timeout=10) as page:
                            status = page.status
                    time.sleep(0.05)
                assert running.result()["error"].isna().all()
        # the scheduler, its HTTP server, the nanny, the worker and its HTTP server
        assert len(listening) >= 5, listening
        assert {host for host, _ in listening} == {"127.0.0.1"}
        assert (err, status) == (("", None) if not dashboard else (err, 200)), err


def _listening() -> set[tuple[str, int]]:
    """The listening sockets of this process and its children."""
    me = psutil.Process()
    found = set()
    for process in (me, *me.children(recursive=True)):
        with contextlib.suppress(psutil.Error):
            connections = getattr(process, "net_connections", None) or process.connections
            found |= {tuple(c.laddr) for c in connections("inet") if c.status == psutil.CONN_LISTEN}
    return found


def test_a_script_that_sweeps_without_the_main_guard_is_told_what_to_do(tmp_path):
    script = tmp_path / "unguarded.py"
    # With the dashboard asked for, the sweep starts a Dask local cluster, whose workers
    # import the script again (a sweep that forks its workers needs no guard).
    script.write_text(f"import mbosim\nmbosim.sweep({str(FIRST12000)!r}, 'market_maker', {{}}, workers=1, "
                      "dashboard=True)\n")
    with nothing_left_running():
        finished = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert finished.returncode == 1
    last = finished.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: the local cluster did not start (")
    assert last.endswith("); a script that runs a sweep without a scheduler must do so under "
                         "`if __name__ == \"__main__\":`, because the local cluster's worker processes "
                         "import the script again when they start")


# ---- refusals before anything runs --------------------------------------------------------------

class Plain(mbosim.Strategy):
    """A strategy that is not a dataclass: nothing says what its parameters are."""

    def __repr__(self):
        return "Plain()"


@pytest.mark.parametrize("change, error, message", [
    ({"strategy": "nope"}, ValueError, "unknown strategy 'nope'; known: market_maker, imbalance_taker, "
     "market_maker_compiled, imbalance_taker_compiled, queue_probe, or FILE.py:CLASS or MODULE:CLASS for one of "
     "your own"),
    ({"strategy": 3}, TypeError,
     "strategy must be a registered name, FILE.py:CLASS, MODULE:CLASS, a Strategy dataclass or an instance of "
     "one, not 3"),
    ({"grid": {"spread": [1]}}, ValueError,
     "market_maker: unknown parameter 'spread'; its parameters: size, max_lots, skew_steps"),
    ({"grid": {"max_lots": ["x"]}}, ValueError, "market_maker: parameter max_lots must be an integer, not 'x'"),
    ({"grid": {"max_lots": []}}, ValueError, "grid['max_lots'] has no values"),
    ({"grid": {"max_lots": [1, "1"]}}, ValueError, "grid['max_lots'] holds 1 twice"),
    ({"grid": [("max_lots", [1])]}, TypeError, "grid must be a mapping of parameter names to values, not list"),
    ({"inputs": []}, ValueError, "inputs is empty: give at least one file"),
    ({"inputs": ["a.dbn", "a.dbn"]}, ValueError, "inputs holds 'a.dbn' twice"),
    ({"inputs": [3]}, TypeError, "inputs must be paths, not int"),
    ({"multiplier": 0}, ValueError, "multiplier must be a positive number, not 0"),
    ({"equity_interval_ns": 0}, ValueError, "equity_interval_ns must be a positive integer, not 0"),
    ({"seed": -1}, ValueError, "seed must be a non-negative integer, not -1"),
    ({"tick_size": 0.0}, ValueError, "tick_size must be a positive number, not 0.0"),
    ({"latency": 100}, TypeError, "latency must be Latency, not int"),
    ({"fees": None}, TypeError, "fees must be Fees, not NoneType"),
    ({"workers": 0}, ValueError, "workers must be an integer of at least 1, not 0"),
    ({"retries": -1}, ValueError, "retries must be an integer of at least 0, not -1"),
    ({"scheduler": "tcp://127.0.0.1:8786", "workers": 2}, ValueError,
     "workers= applies to the embedded local cluster; the cluster at tcp://127.0.0.1:8786 has its own"),
    ({"scheduler": "tcp://127.0.0.1:8786", "retries": 0}, ValueError,
     "retries= applies to the embedded local cluster; the cluster at tcp://127.0.0.1:8786 has its own"),
    ({"progress": "yes"}, TypeError, "progress must be True, False or None, not 'yes'"),
    ({"strategy": Plain()}, TypeError,
     "strategy must be a registered name, FILE.py:CLASS, MODULE:CLASS, a Strategy dataclass or an instance of "
     "one, not Plain()"),
    ({"connect_timeout": 0}, ValueError, "connect_timeout must be a positive number of seconds, not 0"),
    ({"dashboard": "yes"}, TypeError, "dashboard must be True or False, not 'yes'"),
    ({"scheduler": "tcp://127.0.0.1:8786", "dashboard": True}, ValueError,
     "dashboard= applies to the embedded local cluster; the cluster at tcp://127.0.0.1:8786 has its own"),
    ({"resume": True}, ValueError, "resume= applies to out=, the sweep's folder"),
    ({"overwrite": True}, ValueError, "overwrite= applies to out=, the sweep's folder"),
    ({"out": 3}, TypeError, "out must be a path, not int"),
])
def test_bad_arguments_are_refused_before_any_cluster_starts(change, error, message):
    arguments = {"inputs": [UNTIL2330], "strategy": "market_maker", "grid": {"max_lots": [1, 2]}, **change}
    with nothing_left_running(), pytest.raises(error) as raised:
        mbosim.sweep(arguments.pop("inputs"), arguments.pop("strategy"), arguments.pop("grid"), **arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("address, error, message", [
    ("tcp://127.0.0.1:1", OSError, "no Dask scheduler answers at tcp://127.0.0.1:1: [Errno 111] Connection refused"),
    ("127.0.0.1", ValueError, "missing port number in address '127.0.0.1'"),
])
def test_a_scheduler_that_is_not_there_is_refused(address, error, message):
    with nothing_left_running(), pytest.raises(error) as raised:
        mbosim.sweep(UNTIL2330, "market_maker", {}, scheduler=address, progress=False)
    assert str(raised.value) == message


@contextlib.contextmanager
def http_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@contextlib.contextmanager
def silent_socket():
    """A socket that accepts connections (the system does it) and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield f"tcp://127.0.0.1:{listener.getsockname()[1]}"


@contextlib.contextmanager
def dask_worker():
    with local_cluster(workers=1) as cluster:
        yield next(iter(cluster.workers.values())).worker_address  # the nanny's worker


@pytest.mark.parametrize("answering, message", [
    (http_server, "no Dask scheduler answers at {address} within 1 s"),
    (silent_socket, "no Dask scheduler answers at {address} within 1 s"),
    (dask_worker, "{address} is a Dask worker, not a scheduler"),
])
def test_an_address_where_no_dask_scheduler_answers_is_refused_within_the_timeout(answering, message):
    with answering() as address, nothing_left_running():
        started = time.monotonic()
        with pytest.raises(OSError) as raised:
            mbosim.sweep(UNTIL2330, "market_maker", {}, scheduler=address, connect_timeout=1, progress=False)
        took = time.monotonic() - started
    assert str(raised.value) == message.format(address=address)
    assert took < 3


# ---- ranking and the heat map -------------------------------------------------------------------

@pytest.fixture
def table():
    """A sweep's table made by hand: two inputs, max_lots x skew_steps, one failed run."""
    rows = []
    pnl = {("a", 1, 0.5): 10.0, ("b", 1, 0.5): -4.0, ("a", 1, 1.0): 3.0, ("b", 1, 1.0): 5.0,
           ("a", 2, 0.5): -1.0, ("b", 2, 0.5): None, ("a", 2, 1.0): -7.0, ("b", 2, 1.0): -9.0}
    for (path, lots, skew), value in pnl.items():
        row = {"input": path, "max_lots": lots, "skew_steps": skew, **{name: math.nan for name in SUMMARY_FIELDS}}
        row.update(pnl=math.nan if value is None else value, max_drawdown=abs(value or 0.0),
                   run_seconds=0.1, worker="tcp://127.0.0.1:1", error="OSError: gone" if value is None else None)
        rows.append(row)
    return pd.DataFrame(rows).astype({"input": "string", "worker": "string", "error": "string"})


def test_settings_are_ranked_by_the_mean_over_the_inputs_that_ran(table):
    ranked = mbosim.rank_settings(table)
    assert list(ranked.columns) == ["max_lots", "skew_steps", "pnl_mean", "pnl_min", "pnl_max", "runs", "failed"]
    assert ranked.to_dict("records") == [
        {"max_lots": 1, "skew_steps": 1.0, "pnl_mean": 4.0, "pnl_min": 3.0, "pnl_max": 5.0, "runs": 2, "failed": 0},
        {"max_lots": 1, "skew_steps": 0.5, "pnl_mean": 3.0, "pnl_min": -4.0, "pnl_max": 10.0, "runs": 2, "failed": 0},
        {"max_lots": 2, "skew_steps": 0.5, "pnl_mean": -1.0, "pnl_min": -1.0, "pnl_max": -1.0, "runs": 1, "failed": 1},
        {"max_lots": 2, "skew_steps": 1.0, "pnl_mean": -8.0, "pnl_min": -9.0, "pnl_max": -7.0, "runs": 2, "failed": 0},
    ]
    lowest = mbosim.rank_settings(table, "max_drawdown", ascending=True)
    assert lowest[["max_lots", "skew_steps", "max_drawdown_mean"]].values.tolist() == [
        [2, 0.5, 1.0], [1, 1.0, 4.0], [1, 0.5, 7.0], [2, 1.0, 8.0]]
    nothing_ran = mbosim.rank_settings(table.assign(error="OSError: gone"))
    assert nothing_ran[["max_lots", "skew_steps", "runs", "failed"]].values.tolist() == [
        [1, 0.5, 0, 2], [1, 1.0, 0, 2], [2, 0.5, 0, 2], [2, 1.0, 0, 2]]  # in grid order
    assert nothing_ran["pnl_mean"].isna().all()


@pytest.mark.parametrize("call", [mbosim.rank_settings, mbosim.sweep_figure])
def test_an_unknown_figure_is_refused_with_the_known_ones(table, call):
    with pytest.raises(ValueError) as raised:
        call(table, "profit")
    assert str(raised.value) == f"unknown figure 'profit'; one of: {', '.join(SUMMARY_FIELDS)}"


@pytest.mark.parametrize("keys, message", [
    (["max_lots"], "a heat map needs a grid of exactly two parameters, not 1: max_lots"),
    ([], "a heat map needs a grid of exactly two parameters, not 0"),
])
def test_a_heat_map_needs_two_parameters(table, keys, message):
    narrowed = table.drop(columns=[k for k in ("max_lots", "skew_steps") if k not in keys])
    with pytest.raises(ValueError) as raised:
        mbosim.sweep_figure(narrowed)
    assert str(raised.value) == message


def test_the_heat_map_shows_the_mean_per_pair_with_labelled_axes_and_units(table, tmp_path):
    figure = mbosim.sweep_figure(table)
    axes, colorbar = figure.axes
    assert (axes.get_xlabel(), axes.get_ylabel(), colorbar.get_ylabel()) == ("skew_steps", "max_lots",
                                                                               "mean pnl (currency)")
    assert [t.get_text() for t in axes.get_xticklabels()] == ["0.5", "1"]
    assert [t.get_text() for t in axes.get_yticklabels()] == ["1", "2"]
    assert sorted(t.get_text() for t in axes.texts) == sorted(["3", "4", "-1", "-8"])
    image = axes.images[0].get_array()
    assert image.tolist() == [[3.0, 4.0], [-1.0, -8.0]]  # rows: max_lots 1, 2; columns: skew 0.5, 1
    assert mbosim.sweep_figure(table, "fills").axes[1].get_ylabel() == "mean fills"
    path = mbosim.sweep_heatmap(table, tmp_path / "heat.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_parameters_held_fixed_are_ranked_with_the_rest_and_named_in_the_heat_map(table):
    held = table.assign(size=2)
    assert mbosim.rank_settings(held)[["max_lots", "skew_steps", "size", "pnl_mean"]].values.tolist() == [
        [1, 1.0, 2, 4.0], [1, 0.5, 2, 3.0], [2, 0.5, 2, -1.0], [2, 1.0, 2, -8.0]]
    axes = mbosim.sweep_figure(held).axes[0]
    assert (axes.get_xlabel(), axes.get_ylabel()) == ("skew_steps", "max_lots")
    assert axes.get_title().splitlines()[1] == "size=2"
    with pytest.raises(ValueError) as raised:
        mbosim.sweep_figure(held.assign(size=[1, 2] * 4))
    assert str(raised.value) == "a heat map needs a grid of exactly two parameters, not 3: max_lots, skew_steps, size"


# ---- the command line ----------------------------------------------------------------------------

def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_cli_sweep_writes_results_and_a_heat_map_and_prints_the_best(scheduler, tmp_path, capsys):
    code, out, err = run(capsys, "sweep", UNTIL2330, AMZN, "--strategy", "market_maker",
                         "--grid", "max_lots=1,3", "--grid", "skew_steps=0.5,2", "--latency-ns", 100000,
                         "--maker-fee", 0.2, "--multiplier", 50, "--seed", 3, "--scheduler", scheduler,
                         "--rank", "sharpe_per_minute", "--top", 2, "--out", tmp_path / "out",
                         "--allow-crossed-book")
    # The AMZN excerpt is level 1: its replayed book goes stale, which the sweep says.
    assert (code, err) == (0, f"warning: {AMZN}: the recorded book was locked or crossed 98.3% of continuous "
                              "trading time; fills there are doubtful\n")
    results = pd.read_parquet(tmp_path / "out" / "results.parquet")
    expected = mbosim.sweep([UNTIL2330, AMZN], "market_maker", {"max_lots": [1, 3], "skew_steps": [0.5, 2]},
                            latency=Latency(entry_ns=100_000), fees=Fees(maker_per_unit=0.2), multiplier=50,
                            seed=3, scheduler=scheduler, progress=False, allow_crossed_book=True)
    assert_table(results, ["max_lots", "skew_steps", "size"])
    pd.testing.assert_frame_equal(results.drop(columns=["run_seconds", "worker"]),
                                  expected.drop(columns=["run_seconds", "worker"]))
    best = mbosim.rank_settings(results, "sharpe_per_minute").head(2)
    lines = out.splitlines()
    assert re.fullmatch(r"market_maker: 8 runs \(2 inputs x 4 settings\) in \d+\.\d s on [12] workers?, "
                        r"0 failed", lines[0])
    assert lines[1] == "best settings by mean sharpe_per_minute over the inputs (highest first):"
    assert lines[2].split() == list(best.columns)
    for line, lots, skew in zip(lines[3:5], best["max_lots"], best["skew_steps"]):
        assert line.split()[:2] == [str(lots), f"{skew:g}"]
    assert lines[5:] == [f"wrote results.parquet to {tmp_path / 'out'}", f"heat map: {tmp_path / 'out' / 'heatmap.png'}"]
    assert (tmp_path / "out" / "heatmap.png").read_bytes()[:4] == b"\x89PNG"


def test_cli_sweep_on_its_own_cluster_lists_failed_runs_and_exits_1(tmp_path, capsys):
    missing = tmp_path / "missing.csv"
    with nothing_left_running():
        code, out, err = run(capsys, "sweep", FIRST12000, missing, "--strategy", "imbalance_taker",
                             "--grid", "threshold=0.5", "--workers", 1, "--no-progress", "--out", tmp_path)
    assert code == 1
    assert err == f"failed: {missing} threshold=0.5: FileNotFoundError: [Errno 2] No such file or directory: " \
                  f"'{missing}'\n"
    assert re.match(r"imbalance_taker: 2 runs \(2 inputs x 1 setting\) in \d+\.\d s on 1 worker, 1 failed\n", out)
    assert not (tmp_path / "heatmap.png").exists()  # one parameter: no heat map
    assert len(pd.read_parquet(tmp_path / "results.parquet")) == 2


@pytest.mark.parametrize("argv, message", [
    (["--rank", "profit"], f"--rank profit: not a summary figure; one of: {', '.join(SUMMARY_FIELDS)}"),
    (["--grid", "max_lots"], "--grid 'max_lots': give KEY=V1,V2,..."),
    (["--grid", "max_lots=1,,2"], "--grid 'max_lots=1,,2': give KEY=V1,V2,..."),
    (["--grid", "max_lots=1", "--grid", "max_lots=2"], "--grid max_lots: given twice; list all its values in one option"),
    (["--grid", "max_lots=a"], "market_maker: parameter max_lots must be an integer, not 'a'"),
    (["--strategy", "nope"], "unknown strategy 'nope'; known: market_maker, imbalance_taker, market_maker_compiled, "
                             "imbalance_taker_compiled, queue_probe, or FILE.py:CLASS or MODULE:CLASS for one of "
                             "your own"),
    (["--top", "0"], "--top must be at least 1, not 0"),
    (["--workers", "0"], "--workers must be at least 1, not 0"),
    (["--retries", "-1"], "--retries must be at least 0, not -1"),
    (["--latency-ns", "-1"], "--latency-ns must not be negative, not -1"),
    (["--scheduler", "tcp://127.0.0.1:8786", "--workers", "2"],
     "--workers applies to the local cluster; the one at --scheduler has its own"),
    (["--scheduler", "tcp://127.0.0.1:8786", "--retries", "1"],
     "--retries applies to the local cluster; the one at --scheduler has its own"),
    (["--scheduler", "tcp://127.0.0.1:8786", "--dashboard"],
     "--dashboard applies to the local cluster; the one at --scheduler has its own"),
    (["--connect-timeout", "0"], "--connect-timeout must be positive, not 0.0"),
    (["--param", "max_lots=2", "--grid", "max_lots=1,2"],
     "--param max_lots: also in --grid; a parameter is either held fixed or swept"),
    (["--param", "size=0"], "market_maker: size must be an integer of at least 1, not 0"),
    (["--param", "size"], "--param 'size': give KEY=VALUE"),
    (["--resume", "--overwrite"], "--resume and --overwrite: give one of them"),
    (["--scheduler", "tcp://127.0.0.1:1"], "no Dask scheduler answers at tcp://127.0.0.1:1: [Errno 111] "
                                           "Connection refused"),
])
def test_cli_sweep_user_errors_are_one_line_and_exit_status_2(capsys, tmp_path, argv, message):
    argv = ["sweep", UNTIL2330, "--out", tmp_path / "out", *argv]
    if "--strategy" not in argv:
        argv += ["--strategy", "market_maker"]
    with nothing_left_running():
        assert run(capsys, *argv) == (2, "", f"mbosim: error: {message}\n")
    assert not (tmp_path / "out").exists()


# ---- fixed parameters, output folders, resuming ----------------------------------------------------

def test_fixed_parameters_of_an_instance_or_the_command_line_get_columns_of_their_own(scheduler, tmp_path, capsys):
    results = mbosim.sweep(UNTIL2330, mbosim.MarketMaker(size=2, skew_steps=0.5, max_lots=9), {"max_lots": [1, 3]},
                           scheduler=scheduler, progress=False)
    assert_table(results, ["max_lots", "size", "skew_steps"])  # the grid's keys, then the fixed ones
    assert results[["max_lots", "size", "skew_steps"]].values.tolist() == [[1, 2, 0.5], [3, 2, 0.5]]
    for (_, row), lots in zip(results.iterrows(), (1, 3)):
        assert_figures(row, one_by_one(UNTIL2330, "market_maker", {"size": 2, "skew_steps": 0.5, "max_lots": lots}))

    code, out, err = run(capsys, "sweep", UNTIL2330, "--strategy", "market_maker", "--param", "size=2",
                         "--grid", "max_lots=1,3", "--grid", "skew_steps=0.5,2", "--scheduler", scheduler,
                         "--out", tmp_path / "out")
    assert (code, err) == (0, "")
    table = pd.read_parquet(tmp_path / "out" / "results.parquet")
    assert_table(table, ["max_lots", "skew_steps", "size"])
    assert table["size"].tolist() == [2] * 4 and table["error"].isna().all()
    assert out.splitlines()[-1] == f"heat map: {tmp_path / 'out' / 'heatmap.png'}"  # two parameters swept
    assert json.loads((tmp_path / "out" / "manifest.json").read_text())["fixed"] == {"size": 2}

    # Again with one parameter swept: the old heat map goes with the old result.
    code, out, err = run(capsys, "sweep", UNTIL2330, "--strategy", "market_maker", "--grid", "max_lots=1,3",
                         "--scheduler", scheduler, "--out", tmp_path / "out", "--overwrite")
    assert (code, err) == (0, "")
    assert sorted(os.listdir(tmp_path / "out")) == ["manifest.json", "results.parquet"]
    assert "heat map" not in out


def test_a_sweep_into_a_folder_writes_its_table_and_manifest_and_refuses_to_mix(scheduler, tmp_path):
    data, out = tmp_path / FIRST12000.name, tmp_path / "out"
    shutil.copy(FIRST12000, data)
    grid = {"max_lots": [1, 2]}
    results = mbosim.sweep(data, "market_maker", grid, scheduler=scheduler, progress=False, out=out)
    assert sorted(os.listdir(out)) == ["manifest.json", "results.parquet"]
    pd.testing.assert_frame_equal(pd.read_parquet(out / "results.parquet"), results)
    manifest = json.loads((out / "manifest.json").read_text())
    assert (manifest["kind"], manifest["strategy"], manifest["grid"], manifest["runs"], manifest["failed"]) == (
        "sweep", "market_maker", {"max_lots": [1, 2]}, 2, 0)
    assert manifest["inputs"] == [{"path": str(data), "bytes": data.stat().st_size,
                                   "mtime_ns": data.stat().st_mtime_ns,
                                   "sha256": hashlib.sha256(data.read_bytes()).hexdigest()}]
    assert (manifest["fixed"], manifest["defaults"]) == ({}, {"size": 1, "skew_steps": 1.0})
    assert manifest["strategy_code"] == {"class": "mbosim.simulation.strategies.MarketMaker", "sources": [],
                                         "source_sha256": None}
    assert list(manifest["files"]) == ["results.parquet"]

    def refused(message, **options):
        with nothing_left_running(), pytest.raises((FileExistsError, ValueError)) as raised:
            mbosim.sweep(data, "market_maker", options.pop("grid", grid), scheduler=scheduler,
                         progress=False, out=out, **options)
        assert str(raised.value) == message.format(out=out, data=data)
        assert json.loads((out / "manifest.json").read_text()) == manifest

    refused("{out} holds a result already (manifest.json, results.parquet); pass overwrite=True to replace it")
    refused('{out}: cannot resume a sweep with other grid (there: {{"max_lots": [1, 2]}}; now: '
            '{{"max_lots": [1, 3]}}); overwrite=True starts anew', grid={"max_lots": [1, 3]}, resume=True)
    again = mbosim.sweep(data, "market_maker", grid, scheduler=scheduler, progress=False, out=out,
                         resume=True)  # finished: nothing runs, the result is written again
    pd.testing.assert_frame_equal(again, results)
    # Touched, its content the same: it still resumes. Its content changed, its size and
    # modification time kept: refused.
    os.utime(data, ns=(data.stat().st_atime_ns, data.stat().st_mtime_ns + 10**9))
    pd.testing.assert_frame_equal(mbosim.sweep(data, "market_maker", grid, scheduler=scheduler, progress=False,
                                               out=out, resume=True), results)
    manifest = json.loads((out / "manifest.json").read_text())
    stat, content = data.stat(), bytearray(data.read_bytes())
    content[-1] ^= 0xFF
    data.write_bytes(bytes(content))
    os.utime(data, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert (data.stat().st_size, data.stat().st_mtime_ns) == (stat.st_size, stat.st_mtime_ns)
    refused("{out}: cannot resume: the content of {data} changed since the sweep started; overwrite=True starts "
            "anew", resume=True)
    (out / "partial").mkdir()
    refused("{out} holds an unfinished sweep (partial/); resume=True finishes it, overwrite=True starts anew")
    (out / "notes.txt").write_text("mine")
    refused("{out} holds files that are not part of a result (notes.txt); give a new or empty folder",
            overwrite=True)


def partial_runs(out):
    return sorted((out / "partial").glob("[0-9]*.json")) if (out / "partial").is_dir() else []


def test_a_killed_sweep_resumes_where_it_stopped_and_ends_as_an_uninterrupted_one(scheduler, tmp_path, capsys):
    out = tmp_path / "out"
    argv = ["sweep", FIRST12000, AMZN, "--strategy", "market_maker", "--grid", "max_lots=1,2,3",
            "--grid", "skew_steps=0,1", "--no-progress", "--out", out, "--allow-crossed-book"]
    # Killed with its cluster (its own process group) once it has kept a few rows.
    with subprocess.Popen([sys.executable, "-m", "mbosim", *map(str, argv), "--workers", "1"],
                          start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as sweeping:
        deadline = time.monotonic() + 120
        while len(partial_runs(out)) < 3 and sweeping.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        os.killpg(sweeping.pid, signal.SIGKILL)
    kept = len(partial_runs(out))
    kept_indices = [int(path.stem) for path in partial_runs(out)]
    assert 3 <= kept < 12 and not (out / "results.parquet").exists()
    started = json.loads((out / "partial" / "manifest.json").read_text())

    code, stdout, err = run(capsys, *argv[:7], "--grid", "skew_steps=0,2", *argv[9:], "--scheduler", scheduler,
                            "--resume")
    assert (code, stdout) == (2, "")
    assert err.startswith(f"mbosim: error: --out {out}: cannot resume a sweep with other grid (there: ")
    assert err.endswith("); --overwrite starts anew\n")
    assert len(partial_runs(out)) == kept

    code, stdout, err = run(capsys, *argv, "--scheduler", scheduler, "--resume")
    assert (code, err.startswith(f"warning: {AMZN}: the recorded book was locked or crossed")) == (0, True)
    assert stdout.splitlines()[0].endswith(f", 0 failed, {kept} done before")
    # The workers counted are this run's: not the killed run's one besides.
    table = pd.read_parquet(out / "results.parquet")
    ran_now = table.loc[~table.index.isin(kept_indices), "worker"].nunique()
    assert f" on {ran_now} worker{'s' if ran_now != 1 else ''}, " in stdout.splitlines()[0]
    assert sorted(os.listdir(out)) == ["heatmap.png", "manifest.json", "results.parquet"]
    manifest = json.loads((out / "manifest.json").read_text())
    assert (manifest["run_id"], manifest["created"], manifest["runs"]) == (started["run_id"], started["created"], 12)
    uninterrupted = mbosim.sweep([FIRST12000, AMZN], "market_maker", {"max_lots": [1, 2, 3], "skew_steps": [0, 1]},
                                 scheduler=scheduler, progress=False, allow_crossed_book=True)
    pd.testing.assert_frame_equal(pd.read_parquet(out / "results.parquet").drop(columns=["run_seconds", "worker"]),
                                  uninterrupted.drop(columns=["run_seconds", "worker"]))


def test_a_sweep_whose_strategy_code_changed_does_not_resume(scheduler, tmp_path, capsys):
    mine = tmp_path / "mine.py"
    mine.write_text("import dataclasses\nimport mbosim\n\n\n@dataclasses.dataclass\n"
                    "class Quiet(mbosim.MarketMaker):\n    name = 'quiet'\n")
    out = tmp_path / "out"
    argv = ["sweep", FIRST12000, "--strategy", f"{mine}:Quiet", "--grid", "max_lots=1,2", "--scheduler", scheduler,
            "--no-progress", "--out", out]
    assert run(capsys, *argv)[0] == 0
    code = json.loads((out / "manifest.json").read_text())["strategy_code"]
    assert (code["class"], code["sources"]) == (f"{mine}:Quiet", [str(mine)])
    assert code["source_sha256"] is not None
    assert run(capsys, *argv, "--resume")[0] == 0  # the same code resumes
    # Its code changed, its parameters and their defaults the same: the runs kept may differ from new ones.
    mine.write_text(mine.read_text() + "\n    def on_start(self, ctx):\n        super().on_start(ctx)\n")
    assert run(capsys, *argv, "--resume") == (
        2, "", f"mbosim: error: --out {out}: cannot resume: the code of quiet ({mine}) changed since the sweep "
               "started; --overwrite starts anew\n")


def test_a_strategy_of_ones_own_runs_on_the_workers_from_its_file(scheduler, tmp_path):
    mine = tmp_path / "mine.py"
    mine.write_text("import dataclasses\nimport mbosim\n\n\n@dataclasses.dataclass\n"
                    "class Quiet(mbosim.MarketMaker):\n    name = 'quiet'\n")
    results = mbosim.sweep(UNTIL2330, f"{mine}:Quiet", {"max_lots": [1, 3]}, scheduler=scheduler, progress=False)
    assert results["error"].isna().all()
    for lots, (_, row) in zip((1, 3), results.iterrows()):
        assert_figures(row, one_by_one(UNTIL2330, f"{mine}:Quiet", {"max_lots": lots}))
    # An instance of the class, sent by value: the workers cannot import its module by name.
    instance = mbosim.make_strategy(f"{mine}:Quiet", {"size": 2})
    again = mbosim.sweep(UNTIL2330, instance, {"max_lots": [1]}, scheduler=scheduler, progress=False)
    assert again["error"].isna().all() and again["size"].tolist() == [2]


# ---- a sweep and a backtest into one folder ----------------------------------------------------

def test_a_backtest_never_replaces_a_sweep_that_finished_into_its_folder_meanwhile(scheduler, tmp_path, capsys,
                                                                                     monkeypatch):
    from mbosim.analysis import folders

    out = tmp_path / "out"
    real, done = folders._flush, []

    def flush(folder):  # the sweep finishes while the backtest writes
        real(folder)
        if not done:
            done.append(None)
            done[0] = mbosim.sweep(FIRST12000, "market_maker", {"max_lots": [1, 2]}, scheduler=scheduler,
                                   progress=False, out=out)

    monkeypatch.setattr(folders, "_flush", flush)
    code, stdout, err = run(capsys, "backtest", FIRST12000, "--no-progress", "--out", out)
    kept = [path for path in tmp_path.iterdir() if path.name.startswith("out.unplaced-")]
    assert (code, stdout, len(kept)) == (2, "", 1), err
    assert err == f"mbosim: error: --out {out}: another writer put a result there after it was checked; this " \
                  f"result is kept in {kept[0]}\n"
    pd.testing.assert_frame_equal(pd.read_parquet(out / "results.parquet"), done[0])  # the sweep's table stays
    assert mbosim.Result.load(kept[0]).summary["fills"] > 0


def test_a_sweep_never_writes_into_a_result_a_backtest_put_in_its_folder_meanwhile(scheduler, tmp_path,
                                                                                    monkeypatch):
    from mbosim.sweep import folder as sweep_folder

    out = tmp_path / "out"
    backtest = mbosim.backtest(mbosim.read_events(FIRST12000), mbosim.MarketMaker(), progress=False)
    real, done = sweep_folder.Folder.keep, []

    def keep(self, index, outcome):  # a backtest finishes before the sweep keeps its first run
        if not done:
            done.append(backtest.save(out))
        real(self, index, outcome)

    monkeypatch.setattr(sweep_folder.Folder, "keep", keep)
    with nothing_left_running(), pytest.raises(FileExistsError) as raised:
        mbosim.sweep(FIRST12000, "market_maker", {"max_lots": [1, 2]}, scheduler=scheduler, progress=False, out=out)
    assert str(raised.value) == f"{out}: another writer put a result there after it was checked; nothing was written"
    assert mbosim.Result.load(out).manifest["run_id"] == backtest.manifest["run_id"]
    assert sorted(os.listdir(tmp_path)) == ["out"]


# ---- stopping a sweep ----------------------------------------------------------------------------

def sweep_process(tmp_path):
    """A sweep on a local cluster of its own, in a process group of its own."""
    argv = ["sweep", UNTIL2330, "--strategy", "market_maker", "--grid", "max_lots=1,2,3,4,5,6,7,8",
            "--grid", "skew_steps=0,1,2", "--workers", "2", "--no-progress", "--out", tmp_path / "out"]
    return subprocess.Popen([sys.executable, "-m", "mbosim", *map(str, argv)], start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_ctrl_c_during_a_sweep_says_one_line_and_keeps_the_finished_runs(tmp_path):
    with sweep_process(tmp_path) as sweeping:
        deadline = time.monotonic() + 120
        while not partial_runs(tmp_path / "out") and sweeping.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        os.killpg(sweeping.pid, signal.SIGINT)  # what Ctrl-C at a terminal sends: to every process of the group
        _, err = sweeping.communicate(timeout=120)
    kept = len(partial_runs(tmp_path / "out"))
    assert (sweeping.returncode, kept > 0) == (130, True)
    assert err == f"mbosim: interrupted; {kept} finished runs are kept in {tmp_path / 'out' / 'partial'}: the same " \
                  "command with --resume finishes the sweep\n"


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_sweep_stopped_while_its_cluster_starts_leaves_no_process_behind(tmp_path, stop):
    with sweep_process(tmp_path) as sweeping:
        parent, seen = psutil.Process(sweeping.pid), set()
        deadline = time.monotonic() + 120
        while len(seen) < 2 and sweeping.poll() is None and time.monotonic() < deadline:  # workers starting
            with contextlib.suppress(psutil.Error):
                seen |= {child.pid for child in parent.children(recursive=True)}
            time.sleep(0.005)
        assert not partial_runs(tmp_path / "out"), "the cluster had started: too late to test its start"
        sweeping.send_signal(stop)  # to the sweep alone
        sweeping.communicate(timeout=120)
    assert sweeping.returncode == {signal.SIGTERM: 143, signal.SIGINT: 130}[stop]

    def alive(pid):
        with contextlib.suppress(psutil.Error):
            return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
        return False

    deadline = time.monotonic() + 20
    while any(alive(pid) for pid in seen) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [pid for pid in seen if alive(pid)]
    for pid in left:
        with contextlib.suppress(psutil.Error):
            psutil.Process(pid).kill()
    assert left == [], "processes of the sweep outlived it"
