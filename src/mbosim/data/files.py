"""Files in and out: recorded inputs are opened as regular files only, with a bound
on what a small file may expand to in memory; an output file is written whole or
not at all."""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO, Final

__all__ = ["EXPANSION_LIMIT", "SMALL_INPUT", "check_expansion", "expansion_limit", "open_input", "write_atomically"]

# An input may expand to this many times its size on disk: zstd gives about 4x on
# CME MBO records (9x on a book snapshot), our Parquet files 2-6x; a decompression
# bomb gives thousands.
EXPANSION_LIMIT: Final = 32
# Inputs that expand to no more than this are always read, whatever their ratio.
SMALL_INPUT: Final = 64 << 20

_KINDS: Final = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                 (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def open_input(name: str) -> BinaryIO:
    """Opens ``name`` for unbuffered binary reading; refuses anything but a regular
    file (a FIFO would block until a writer comes, a device never ends)."""
    # O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    fd = os.open(name, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = next((what for test, what in _KINDS if test(mode)), "a special file")
            raise ValueError(f"{name}: not a regular file ({kind})")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb", buffering=0)
    except BaseException:
        os.close(fd)
        raise


def expansion_limit(size_on_disk: int) -> int:
    """Bytes a file of ``size_on_disk`` bytes may expand to in memory."""
    return max(SMALL_INPUT, EXPANSION_LIMIT * size_on_disk)


def check_expansion(name: str, expanded: int, size_on_disk: int, what: str, allow_large: bool) -> None:
    """Refuses ``expanded`` bytes from a file of ``size_on_disk`` beyond `expansion_limit`,
    unless ``allow_large``; ``what`` says how (``"decompresses to"``)."""
    if allow_large or expanded <= expansion_limit(size_on_disk):
        return
    raise ValueError(
        f"{name}: {what} more than {expansion_limit(size_on_disk):,} bytes from {size_on_disk:,} on "
        f"disk; real MBO files expand 2-10x (the limit is {EXPANSION_LIMIT}x, at least "
        f"{SMALL_INPUT >> 20} MiB), so it looks corrupt or like a decompression bomb; pass "
        "allow_large=True (on the command line --allow-large) to read it all the same")


def write_atomically(path: Path, write: Callable[[BinaryIO], object]) -> None:
    """Calls ``write(file)`` on a new temporary file beside `path`, flushes it to disk
    and renames it to `path`, so `path` is whole (or absent, or as it was) even
    after a kill or a power loss. An OSError (a full disk, a folder that refuses
    the file) becomes one that names `path`: ``"PATH: cannot write it (REASON)"``,
    with the errno kept."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{secrets.token_hex(4)}.tmp")
    try:
        # O_EXCL: never through a link someone put there; mode 0o666: the umask applies.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
    except OSError as exc:
        raise _not_written(path, exc) from exc
    try:
        with os.fdopen(fd, "wb") as fh:
            write(fh)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(temporary, path)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            temporary.unlink()
        if isinstance(exc, OSError):
            raise _not_written(path, exc) from exc
        raise


def _not_written(path: Path, exc: OSError) -> OSError:
    named = OSError(f"{path}: cannot write it ({exc.strerror or exc})")
    named.errno = exc.errno  # only the errno: with a filename, str() would take another form
    return named
