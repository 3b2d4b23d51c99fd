"""Result folders are written whole or not at all: a writer killed at any moment
leaves the old result or the new one, a write error leaves the old one untouched,
and the temporary folders of dead writers are cleaned up."""

from __future__ import annotations

import errno
import os
import shutil
import socket
import subprocess
import sys
import textwrap

import pandas as pd
import pyarrow.parquet as pq
import pytest

import mbosim
from mbosim import Result
from mbosim.analysis import folders as _output

from conftest import FIXTURES

LOBSTER = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
SIZES = (100, 200)  # two market makers whose results differ in every table


@pytest.fixture(scope="module")
def results():
    events = mbosim.read_events(LOBSTER)
    return [mbosim.backtest(events, mbosim.MarketMaker(size=size), progress=False, allow_crossed_book=True)
            for size in SIZES]


@pytest.fixture(scope="module")
def with_picture(results, tmp_path_factory):
    """The first result saved with a report picture (a stand-in: drawing one takes seconds)."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Result, "plot", lambda self, path: path.write_bytes(b"\x89PNG stand-in"))
        return results[0].save(tmp_path_factory.mktemp("saved") / "report", plot=True)


def which(folder, results):
    """Which of `results` the folder holds, all its tables alike; fails on a mix."""
    loaded = Result.load(folder)
    run = loaded.manifest["run_id"]
    assert pq.read_schema(folder / "fills.parquet").metadata[b"mbosim.run_id"].decode() == run
    index = SIZES.index(loaded.params["size"])
    pd.testing.assert_frame_equal(loaded.fills, results[index].fills)
    pd.testing.assert_frame_equal(loaded.equity, results[index].equity)
    assert str(loaded.summary) == str(results[index].summary)
    return index


def beside(folder):
    """What the folder's parent holds besides the folder."""
    return sorted(name for name in os.listdir(folder.parent) if name != folder.name)


# ---- a writer killed at random moments --------------------------------------------------

WRITER = textwrap.dedent("""
    import os, random, signal, sys, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with library threads idle: fine here
    import mbosim

    folder, kills, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    events = mbosim.read_events(sys.argv[4])
    results = [mbosim.backtest(events, mbosim.MarketMaker(size=size), progress=False, allow_crossed_book=True)
               for size in (100, 200)]
    results[0].save(folder)
    rng = random.Random(seed)
    print("ready", flush=True)
    for _ in range(kills):
        saved, tell = os.pipe()
        pid = os.fork()
        if pid == 0:  # the writer: saves the two results in turn until it is killed
            turn = rng.randrange(2)
            while True:
                results[turn % 2].save(folder)
                os.write(tell, b".")
                turn += 1
        os.read(saved, 1)  # after its first save, at a random moment of the next ones (~60 ms each)
        time.sleep(rng.uniform(0.0, 0.12))
        os.kill(pid, signal.SIGKILL)
        os.close(saved)
        os.close(tell)
        os.waitpid(pid, 0)
        print("killed", flush=True)
        sys.stdin.readline()  # the test has looked at the folder
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_writer_killed_at_any_moment_leaves_one_whole_result(results, tmp_path):
    folder, kills = tmp_path / "report", 30
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    seen, mixed = [], 0
    with subprocess.Popen([sys.executable, str(script), str(folder), str(kills), "7", str(LOBSTER)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as harness:
        try:
            assert harness.stdout.readline() == "ready\n"
            for _ in range(kills):
                assert harness.stdout.readline() == "killed\n"
                try:
                    seen.append(which(folder, results))
                except (AssertionError, ValueError, OSError):
                    mixed += 1
                harness.stdin.write("\n")
                harness.stdin.flush()
            assert harness.wait(timeout=30) == 0
        finally:
            if harness.poll() is None:
                harness.kill()
    assert mixed == 0, f"{mixed} of {kills} kills left a folder that is not one whole result"
    assert len(set(seen)) == 2  # the kills came both before and after a new result was in place
    # The dead writers' temporary folders go with the next save.
    Result.load(folder).save(folder)
    assert beside(folder) == ["writer.py"]


# ---- write errors --------------------------------------------------------------------------

def full_disk_on_second_table(monkeypatch):
    real, calls = pq.write_table, []

    def write_table(table, where, *args, **kwargs):
        calls.append(where)
        if len(calls) == 2:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(where))
        return real(table, where, *args, **kwargs)

    monkeypatch.setattr(pq, "write_table", write_table)


@pytest.mark.parametrize("before", ["a result", "nothing"])
def test_a_write_error_leaves_what_was_there_and_no_partial_result(results, tmp_path, monkeypatch, before):
    folder = tmp_path / "report"
    if before == "a result":
        results[0].save(folder)
        run = Result.load(folder).manifest["run_id"]
    full_disk_on_second_table(monkeypatch)
    with pytest.raises(OSError) as raised:
        results[1].save(folder)
    assert str(raised.value).startswith(f"{folder}: could not write the result (No space left on device: ")
    assert str(raised.value).endswith("); what was there is unchanged")
    assert beside(folder) == []
    if before == "a result":
        assert Result.load(folder).manifest["run_id"] == run
        assert which(folder, results) == 0
    else:
        assert not folder.exists()


# ---- replacing, leftovers, links ---------------------------------------------------------------

@pytest.mark.parametrize("exchange", [True, False], ids=["one exchange", "two renames"])
def test_a_result_replaces_the_old_one_in_place(results, with_picture, tmp_path, monkeypatch, exchange):
    if not exchange:  # systems without renameat2 move the old folder aside first
        monkeypatch.setattr(_output, "_exchange", lambda a, b: False)
    folder = tmp_path / "report"
    shutil.copytree(with_picture, folder)
    assert "report.png" in os.listdir(folder)
    os.chmod(folder, 0o750)
    results[1].save(folder)
    assert sorted(os.listdir(folder)) == ["equity.parquet", "fills.parquet", "manifest.json", "orders.parquet",
                                          "summary.json"]
    assert which(folder, results) == 1  # and the old report.png went with the old result
    assert folder.stat().st_mode & 0o777 == 0o750
    assert beside(folder) == []


def test_temporary_folders_of_dead_writers_are_removed_and_live_ones_kept(results, tmp_path):
    folder = tmp_path / "report"
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True).stdout.strip()
    prefix = f".report.mbosim-{socket.gethostname().replace('-', '_')[:40]}-"
    for pid in (dead, os.getpid()):
        (tmp_path / f"{prefix}{pid}-0000abcd").mkdir()
        (tmp_path / f"{prefix}{pid}-0000abcd" / "fills.parquet").write_bytes(b"partial")
    results[0].save(folder)
    assert beside(folder) == [f"{prefix}{os.getpid()}-0000abcd"]


def test_a_link_to_a_folder_stays_a_link_and_its_folder_gets_the_result(results, tmp_path):
    real, link = tmp_path / "real", tmp_path / "link"
    results[0].save(real)
    link.symlink_to(real)
    results[1].save(link)
    assert link.is_symlink() and which(real, results) == 1
    assert sorted(os.listdir(tmp_path)) == ["link", "real"]


@pytest.mark.parametrize("make, message", [
    (lambda tmp: (tmp / "report").write_text("x"), "{tmp}/report: {tmp}/report is a file; expected a folder there, "
                                                   "or nothing"),
    (lambda tmp: (tmp / "parent").write_text("x"), "{tmp}/parent/report: {tmp}/parent is a file; expected a "
                                                   "folder there"),
])
def test_a_file_in_the_way_is_named(results, tmp_path, make, message):
    make(tmp_path)
    target = tmp_path / ("parent/report" if "parent" in message else "report")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(NotADirectoryError) as raised:
        results[0].save(target)
    assert str(raised.value) == message.format(tmp=tmp_path)
    assert sorted(os.listdir(tmp_path)) == before


# ---- two writers, one folder ------------------------------------------------------------------

def another_writer_at_the_move(monkeypatch, write):
    """Runs `write` once, just before the next result is moved into place: as
    another writer finishing first would."""
    real, done = _output._flush, []

    def flush(folder):
        real(folder)
        if not done:
            done.append(True)
            write()

    monkeypatch.setattr(_output, "_flush", flush)


def kept_beside(folder):
    names = [name for name in beside(folder) if name.startswith(f"{folder.name}.unplaced-")]
    assert len(names) == 1 and beside(folder) == names
    return folder.parent / names[0]


@pytest.mark.parametrize("before", ["nothing", "an empty folder", "a result, replaced when asked"])
def test_a_result_another_writer_put_there_meanwhile_is_never_replaced(results, tmp_path, monkeypatch, before):
    folder = tmp_path / "report"
    if before == "an empty folder":
        folder.mkdir()
    elif before.startswith("a result"):
        results[1].save(folder)
    another_writer_at_the_move(monkeypatch, lambda: results[1].save(folder))  # a run of its own
    with pytest.raises(_output.TargetTaken) as raised:
        results[0].save(folder, overwrite=True)
    kept = kept_beside(folder)
    assert str(raised.value) == f"{folder}: another writer put a result there after it was checked; this result " \
                                f"is kept in {kept}"
    assert isinstance(raised.value, FileExistsError) and raised.value.kept == kept
    assert which(folder, results) == 1 and which(kept, results) == 0  # both whole


def test_an_empty_folder_that_appears_where_nothing_was_is_not_taken(results, tmp_path, monkeypatch):
    folder = tmp_path / "report"
    another_writer_at_the_move(monkeypatch, folder.mkdir)
    with pytest.raises(_output.TargetTaken):
        results[0].save(folder)
    assert os.listdir(folder) == [] and which(kept_beside(folder), results) == 0


@pytest.mark.parametrize("exchange", [True, False], ids=["one exchange", "two renames"])
def test_a_result_swapped_in_between_the_check_and_the_exchange_is_put_back(results, tmp_path, monkeypatch,
                                                                           exchange):
    folder = tmp_path / "report"
    results[1].save(folder)
    checked = _output.check_target(folder, _output.BACKTEST_FILES, label="--out report")
    if not exchange:
        monkeypatch.setattr(_output, "_exchange", lambda a, b: False)
    real, done = _output._same, []

    def same(path, target):  # the check passes, then another writer's result takes the place
        answer = real(path, target)
        if not done:
            done.append(True)
            shutil.rmtree(folder)
            results[1].save(folder)
        return answer

    monkeypatch.setattr(_output, "_same", same)
    with pytest.raises(_output.TargetTaken):
        results[0].save(folder, checked=checked)
    assert which(folder, results) == 1 and which(kept_beside(folder), results) == 0


def test_two_backtests_started_together_into_one_new_folder(tmp_path):
    folder = tmp_path / "report"
    command = [sys.executable, "-m", "mbosim", "backtest", str(LOBSTER), "--allow-crossed-book", "--no-progress",
               "--out", str(folder)]
    writers = [subprocess.Popen([*command, "--param", f"size={size}"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for size in SIZES]
    done = [(writer.wait(timeout=120), *writer.communicate()) for writer in writers]
    assert sorted(code for code, _, _ in done) == [0, 2]
    (_, won, _), (_, _, lost) = sorted(done)
    assert won.splitlines()[-1].startswith("wrote ") and lost.count("\n") == 1
    if "after it was checked" in lost:  # both checked before either finished: the loser's result is kept
        kept = kept_beside(folder)
        assert lost == f"mbosim: error: --out {folder}: another writer put a result there after it was checked; " \
                       f"this result is kept in {kept}\n"
        assert Result.load(kept).params["size"] != Result.load(folder).params["size"]
    else:  # the loser checked after the winner finished
        assert lost.startswith(f"mbosim: error: --out {folder} holds a result already")
    assert Result.load(folder).summary["fills"] > 0


# ---- what a manifest says of the inputs -----------------------------------------------------------

def test_inputs_are_described_by_their_content_and_a_url_by_what_its_store_tells(tmp_path, monkeypatch):
    import hashlib

    import fsspec

    local = tmp_path / "data.csv"
    local.write_bytes(b"1,2,3\n")
    digest = hashlib.sha256(b"1,2,3\n").hexdigest()
    memory = fsspec.filesystem("memory")
    memory.pipe("/mbosim-test/data.csv", b"1,2,3\n")
    described = _output.describe_inputs([local, local.as_uri(), "memory://mbosim-test/data.csv",
                                         tmp_path / "missing.csv"])
    stat = local.stat()
    assert described[:2] == [{"path": str(local), "bytes": 6, "mtime_ns": stat.st_mtime_ns, "sha256": digest},
                             {"path": local.as_uri(), "bytes": 6, "mtime_ns": stat.st_mtime_ns, "sha256": digest}]
    assert described[2] == {"path": "memory://mbosim-test/data.csv", "bytes": 6, "mtime_ns": None, "sha256": None,
                            "checksum": None, "content": "not hashed here, and the store gives no checksum: a "
                                                         "change of content is not seen"}
    assert described[3] == {"path": str(tmp_path / "missing.csv"), "bytes": None, "mtime_ns": None, "sha256": None}
    info = type(memory).info
    monkeypatch.setattr(type(memory), "info", lambda self, path, **kw: {**info(self, path, **kw), "ETag": '"abc"'})
    assert _output.describe_inputs(["memory://mbosim-test/data.csv"])[0]["checksum"] == {"kind": "ETag",
                                                                                         "value": '"abc"'}
    memory.rm("/mbosim-test", recursive=True)
