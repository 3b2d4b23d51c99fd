"""Result folders that are written whole or not at all.

A result (a backtest's tables, a sweep's table and pictures) is written into a
new folder beside its target, on the same file system, and moved into place by
one rename when it is complete. A target that holds an older result is swapped
with the new folder in one step (Linux's ``renameat2(RENAME_EXCHANGE)``; elsewhere
the old folder is renamed aside first) and removed only once the new one is in
place. A process killed at any moment therefore leaves the old result or the new
one, never a mix; a write error (a full disk) leaves the old one untouched.

Every result has a ``manifest.json``: what ran, the inputs with their size and
modification time, the files written with their size and SHA-256, the mbosim
version, when, and a run id that also goes into the files that can carry it.
"""

from __future__ import annotations

import contextlib
import ctypes
import datetime as dt
import errno
import hashlib
import json
import os
import shutil
import socket
import sys
import uuid
import warnings
from collections.abc import Callable, Collection, Iterable, Iterator
from pathlib import Path
from typing import Any

MANIFEST = "manifest.json"
# What each kind of result folder may hold (the manifest aside).
BACKTEST_FILES = ("fills.parquet", "orders.parquet", "equity.parquet", "summary.json", "report.png", "queue.png",
                  "report.html")
SWEEP_FILES = ("results.parquet", "heatmap.png")
# The key of the run id in the metadata of each Parquet file of a result.
RUN_ID_KEY = b"mbosim.run_id"
# Temporary folders beside a target: ".{name}.mbosim-{host}-{pid}-{random}".
_TAG = ".mbosim-"
_RENAME_EXCHANGE = 2  # linux/fs.h
_AT_FDCWD = -100


class PictureWarning(UserWarning):
    """A picture of a result that could not be drawn; the rest of the result is
    written all the same. Its text: ``report.png was not drawn: REASON``."""


def draw_picture(draw: Callable[[Path], Any], path: Path) -> str | None:
    """Draws one picture of a result being written (``draw(path)``): None when it
    was drawn, else why not, in one line. A picture that fails is left out (no
    part of it stays) with a `PictureWarning`, so that the tables and the summary,
    worth far more, are never lost to it."""
    try:
        draw(path)
    except Exception as exc:  # noqa: BLE001 - whatever stops a picture, the result is kept without it
        path.unlink(missing_ok=True)
        reason = " ".join(str(exc).split()) or type(exc).__name__
        warnings.warn(PictureWarning(f"{path.name} was not drawn: {reason}"), stacklevel=2)
        return reason
    return None


def version() -> str:
    """The installed mbosim's version ("unknown" when run from a source tree)."""
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    try:
        return installed("mbosim")
    except PackageNotFoundError:
        return "unknown"


def now() -> str:
    """The time in UTC, ISO 8601 to the microsecond."""
    return dt.datetime.now(dt.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


def new_manifest(kind: str, **fields: Any) -> dict[str, Any]:
    """A manifest's common head (kind, run id, time, version), then `fields`."""
    return {"kind": kind, "run_id": uuid.uuid4().hex, "created": now(), "mbosim_version": version(), **fields}


def describe_inputs(paths: Iterable[str | os.PathLike[str]]) -> list[dict[str, Any]]:
    """Each input as the manifest lists it: the absolute path (a URL as given),
    its size in bytes and its modification time in ns (None when it cannot be
    read here)."""
    described = []
    for item in paths:
        path = os.fspath(item)
        if "://" in path:
            described.append({"path": path, "bytes": None, "mtime_ns": None})
            continue
        path = os.path.abspath(path)
        try:
            stat = os.stat(path)
        except OSError:
            described.append({"path": path, "bytes": None, "mtime_ns": None})
        else:
            described.append({"path": path, "bytes": stat.st_size, "mtime_ns": stat.st_mtime_ns})
    return described


# ---- checking a target before anything runs ------------------------------------------------

def check_target(directory: str | os.PathLike[str], names: Collection[str], *, label: str,
                 work: Collection[str] = ()) -> tuple[Path, list[str]]:
    """The folder a result of `names` will be written to (symbolic links resolved)
    and the entries of a result (or of `work`) it holds already.

    Raises when no result can be written there: a file in the way
    (NotADirectoryError), no permission to write (PermissionError), or entries
    that belong to no result (FileExistsError: they are never removed).
    `label` starts each message (``"--out report"``)."""
    given = os.fspath(directory)
    target = Path(os.path.realpath(given))
    if target.exists() or target.is_symlink():
        if not target.is_dir():
            raise NotADirectoryError(f"{label}: {given} is a file; expected a folder there, or nothing")
        entries = sorted(entry.name for entry in os.scandir(target))
        known = {*names, MANIFEST, *work}
        others = [name for name in entries if name not in known]
        if others:
            shown = ", ".join(others[:3]) + (", ..." if len(others) > 3 else "")
            raise FileExistsError(f"{label} holds files that are not part of a result ({shown}); "
                                  "give a new or empty folder")
        for folder in (target, target.parent):
            _check_writable(folder, label)
        return target, entries
    ancestor = target.parent
    while not ancestor.exists():
        ancestor = ancestor.parent
    if not ancestor.is_dir():
        raise NotADirectoryError(f"{label}: {ancestor} is a file; expected a folder there")
    _check_writable(ancestor, label)
    return target, []


def _check_writable(folder: Path, label: str) -> None:
    effective = os.access in os.supports_effective_ids
    if not os.access(folder, os.W_OK | os.X_OK, effective_ids=effective):
        raise PermissionError(f"{label}: cannot write in {folder} (permission denied)")


def refuse_existing(label: str, entries: list[str], hint: str) -> None:
    """Raises FileExistsError when `entries` (of `check_target`) is not empty."""
    if entries:
        raise FileExistsError(f"{label} holds a result already ({', '.join(entries)}); {hint}")


# ---- writing ----------------------------------------------------------------------------------

@contextlib.contextmanager
def replacing(target: Path, *, label: str) -> Iterator[Path]:
    """Yields a new empty folder beside `target`; when the block ends without an
    exception, its files are flushed to disk and the folder takes `target`'s place
    (an old folder there is removed once the new one is in place). On an exception
    the new folder is removed and `target` is left as it was. A write error is
    raised again as an OSError naming `label`'s folder."""
    parent = target.parent
    try:
        parent.mkdir(parents=True, exist_ok=True)
        _remove_leftovers(target)
        staging = _new_folder(target)
    except OSError as exc:
        raise OSError(f"{label}: could not write the result ({_reason(exc)})") from exc
    try:
        yield staging
        _flush(staging)
        _put_in_place(staging, target)
    except BaseException as exc:
        shutil.rmtree(staging, ignore_errors=True)
        if isinstance(exc, OSError):
            raise OSError(f"{label}: could not write the result ({_reason(exc)}); "
                          "what was there is unchanged") from exc
        raise


def write_manifest(folder: Path, manifest: dict[str, Any]) -> dict[str, Any]:
    """Lists every file of `folder` (size and SHA-256) in `manifest` and writes it
    as ``manifest.json``; returns the manifest written."""
    files = {entry.name: {"bytes": entry.stat().st_size, "sha256": _sha256(Path(entry.path))}
             for entry in sorted(os.scandir(folder), key=lambda e: e.name)
             if entry.is_file() and entry.name != MANIFEST}
    manifest = {**manifest, "files": files}
    (folder / MANIFEST).write_text(json.dumps(manifest, indent=2) + "\n")
    return manifest


def read_manifest(folder: Path) -> dict[str, Any] | None:
    """The manifest of `folder` with its files checked, or None when there is
    none (a folder written before manifests). ValueError when a file it lists is
    missing or differs from what was written."""
    path = folder / MANIFEST
    if not path.is_file():
        return None
    try:
        manifest = json.loads(path.read_text())
        files = manifest["files"]
        if not isinstance(files, dict):
            raise TypeError("files is not a mapping")
    except (ValueError, KeyError, TypeError) as exc:
        raise ValueError(f"{path}: not a manifest mbosim wrote ({exc})") from None
    for name, record in files.items():
        file = folder / name
        if not file.is_file():
            raise ValueError(f"{folder}: {name} is missing; the folder does not hold one whole result")
        if file.stat().st_size != record.get("bytes") or _sha256(file) != record.get("sha256"):
            raise ValueError(f"{folder}: {name} is not the file its {MANIFEST} lists; "
                             "the folder does not hold one whole result")
    return manifest


def _reason(exc: OSError) -> str:
    text = exc.strerror or str(exc)
    return f"{text}: {exc.filename}" if exc.filename else text


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _prefix(target: Path) -> str:
    host = socket.gethostname().replace("-", "_")[:40] or "host"
    return f".{target.name[:80]}{_TAG}{host}-"


def _new_folder(target: Path) -> Path:
    # os.mkdir, unlike mkdtemp, gives the folder the mode of any new folder (the umask's).
    prefix = _prefix(target)
    while True:
        staging = target.with_name(f"{prefix}{os.getpid()}-{uuid.uuid4().hex[:8]}")
        try:
            staging.mkdir()
        except FileExistsError:
            continue
        if target.is_dir():
            with contextlib.suppress(OSError):
                staging.chmod(target.stat().st_mode & 0o7777)
        return staging


def _remove_leftovers(target: Path) -> None:
    """Removes the temporary folders of writers on this machine that died."""
    if sys.platform == "win32":
        return
    prefix = _prefix(target)
    for entry in os.scandir(target.parent):
        if not entry.name.startswith(prefix) or not entry.is_dir(follow_symlinks=False):
            continue
        pid = entry.name[len(prefix):].partition("-")[0]
        if pid.isdigit() and not _alive(int(pid)):
            shutil.rmtree(entry.path, ignore_errors=True)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _flush(folder: Path) -> None:
    """Brings the folder's files to disk, so that a late write error (a full disk
    on a network file system) is raised here, before anything is replaced."""
    for entry in os.scandir(folder):
        if entry.is_file():
            with open(entry.path, "rb+") as file:
                os.fsync(file.fileno())
    _fsync_folder(folder)


def _fsync_folder(folder: Path) -> None:
    if sys.platform == "win32":
        return
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _put_in_place(staging: Path, target: Path) -> None:
    try:
        os.rename(staging, target)  # no target, or an empty folder: replaced at once
    except OSError as exc:
        if exc.errno not in (errno.ENOTEMPTY, errno.EEXIST):
            raise
        if _exchange(staging, target):
            old = staging  # the old folder now has the temporary name
        else:
            old = _new_folder(target)
            old.rmdir()
            os.rename(target, old)
            try:
                os.rename(staging, target)
            except OSError:
                os.rename(old, target)
                raise
        shutil.rmtree(old, ignore_errors=True)
    _fsync_folder(target.parent)


def _exchange(a: Path, b: Path) -> bool:
    """Swaps two folders in one step; False where the system cannot."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False  # a file system without exchange
    raise OSError(code, os.strerror(code), os.fspath(b))
