"""What every reader refuses before it reads: anything but a regular file, and a
small file that would expand to gigabytes; and a file that changes while read."""

import os
import re

import numpy as np
import pytest
import zstandard

import mbosim
from mbosim import Events, Flag
from mbosim.data.dbn import _Records

from conftest import FIXTURES
from test_read_dbn import PX, START, SMALL, dbn_bytes, mbo

LOBSTER = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
LIMIT = 64 << 20  # what any file may expand to, whatever its size


def fifo(path):
    os.mkfifo(path)
    return path


def directory(path):
    path.mkdir()
    return path


READERS = {
    "read_events": lambda path: mbosim.read_events(path),
    "read_dbn": lambda path: mbosim.read_dbn(path),
    "read_parquet": lambda path: mbosim.read_parquet(path),
    "read_lobster": lambda path: mbosim.read_lobster(path),
    "read_lobster's orderbook": lambda path: mbosim.read_lobster(LOBSTER, path),
}


@pytest.mark.parametrize("make, kind", [(fifo, "a FIFO"), (directory, "a directory")])
@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_anything_but_a_regular_file_is_refused_at_once(tmp_path, read, make, kind):
    path = make(tmp_path / "input_orderbook_1.csv")  # a FIFO would block a reader that opens it
    with pytest.raises(ValueError) as error:
        read(path)
    assert str(error.value) == f"{path}: not a regular file ({kind})"


def test_a_device_is_refused_and_a_fifo_beside_a_message_file_too(tmp_path):
    with pytest.raises(ValueError, match="^/dev/zero: not a regular file \\(a character device\\)$"):
        mbosim.read_events("/dev/zero")
    messages = tmp_path / "X_2012-06-21_message_1.csv"
    messages.write_bytes(LOBSTER.read_bytes())
    orderbook = fifo(tmp_path / "X_2012-06-21_orderbook_1.csv")
    with pytest.raises(ValueError, match=f"^{re.escape(str(orderbook))}: not a regular file \\(a FIFO\\)$"):
        mbosim.read_events(messages)


def refused(path, size):
    return (f"{path}: {{}} more than {max(LIMIT, 32 * size):,} bytes from {size:,} on disk; real MBO "
            "files expand 2-10x (the limit is 32x, at least 64 MiB), so it looks corrupt or like a "
            "decompression bomb; pass allow_large=True (on the command line --allow-large) to read it "
            "all the same")


def bomb(declared):
    """A zstd DBN file of one record repeated to 70 MB: the frames declare their
    size (the one-shot compressor's) or not (a streaming one's)."""
    data = dbn_bytes([]) + mbo(START, "A", "B", 4800 * PX, 1, 7) * (70_000_000 // 56)
    if declared:
        return zstandard.ZstdCompressor().compress(data)
    compressor = zstandard.ZstdCompressor().compressobj()
    return compressor.compress(data) + compressor.flush()


@pytest.mark.parametrize("declared", [True, False], ids=["declared", "streamed"])
def test_a_zstd_bomb_is_refused_unless_allowed(tmp_path, declared):
    path = tmp_path / "bomb.dbn.zst"
    path.write_bytes(bomb(declared))
    content_size = zstandard.get_frame_parameters(path.read_bytes()).content_size
    assert (content_size != zstandard.CONTENTSIZE_UNKNOWN) == declared
    for read in (mbosim.read_dbn, mbosim.read_events):
        with pytest.raises(ValueError) as error:
            read(path)
        assert str(error.value) == refused(path, path.stat().st_size).format("decompresses to")
    events = mbosim.read_dbn(path, allow_large=True)
    assert len(events) == 70_000_000 // 56 and events.price_ticks[-1] == 4800 * 4


def test_a_parquet_file_declaring_too_many_rows_is_refused_unless_allowed(tmp_path):
    rows = 2_000_000  # 78 MB of columns, a few kB on disk
    events = Events(ts_ns=np.zeros(rows, np.int64), action=np.full(rows, ord("A"), np.uint8),
                    side=np.full(rows, ord("B"), np.uint8), price_ticks=np.full(rows, 100, np.int64),
                    size=np.ones(rows, np.int32), order_id=np.ones(rows, np.int64),
                    flags=np.full(rows, Flag.LAST, np.uint8), source="test", instrument="X",
                    tick_size=0.25, time_zone="UTC")
    path = tmp_path / "bomb.parquet"
    events.to_parquet(path)
    for read in (mbosim.read_parquet, mbosim.read_events):
        with pytest.raises(ValueError) as error:
            read(path)
        assert str(error.value) == refused(path, path.stat().st_size).format("declares columns of")
    assert len(mbosim.read_parquet(path, allow_large=True)) == rows


def test_plain_files_and_real_compressed_ones_are_read_whatever_their_size(tmp_path):
    path = tmp_path / "big.dbn"  # a plain file takes the memory its size says
    path.write_bytes(dbn_bytes([]) + mbo(START, "A", "B", 4800 * PX, 1, 7) * (70_000_000 // 56))
    assert len(mbosim.read_dbn(path)) == 70_000_000 // 56


@pytest.mark.parametrize("change, rows", [
    (lambda fh, size: fh.truncate(size // 2), None),
    (lambda fh, size: fh.truncate(0), None),
    (lambda fh, size: fh.write(SMALL[-1] * 1000), 40_000),  # what was there when opened
])
def test_a_plain_file_that_changes_size_while_read(tmp_path, monkeypatch, change, rows):
    path = tmp_path / "moving.dbn"
    path.write_bytes(dbn_bytes(SMALL[:3] + [mbo(START + 9, "A", "A", 4801 * PX, 1, 14)] * 39_997))
    size = path.stat().st_size
    take = _Records.take

    def take_then_change(records, data, at):
        if records.count == 0:  # after the first chunk
            with open(path, "r+b") as fh:
                fh.seek(0, os.SEEK_END)
                change(fh, size)
        return take(records, data, at)

    monkeypatch.setattr(_Records, "take", take_then_change)
    if rows is None:
        with pytest.raises(ValueError, match="^" + re.escape(f"{path}: changed size while being read (") +
                           rf"[\d,]+ of {size:,} bytes were there\)$"):
            mbosim.read_dbn(path)
    else:
        assert len(mbosim.read_dbn(path)) == rows
