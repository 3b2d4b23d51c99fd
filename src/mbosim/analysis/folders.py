"""Result folders that are written whole or not at all.

A result (a backtest's tables, a sweep's table and pictures) is written into a
new folder beside its target, on the same file system, and moved into place by
one rename when it is complete. A target that holds an older result is swapped
with the new folder in one step (Linux's ``renameat2(RENAME_EXCHANGE)``; elsewhere
the old folder is renamed aside first) and removed only once the new one is in
place. A process killed at any moment therefore leaves the old result or the new
one, never a mix; a write error (a full disk) leaves the old one untouched.

The move never replaces what another writer put there meanwhile. What the target
held is noted when it is checked (`check_target`: nothing, an empty folder, or a
result, by its folder's identity and its manifest's run id). A target that held
nothing is taken with ``renameat2(RENAME_NOREPLACE)``, which fails if anything
appeared; an empty one only while it is still that empty folder (a rename onto
a folder that is not empty fails); a result is swapped out only when replacing
was asked for and it is still the result that was checked (and swapped back if
it turns out not to be). A writer that finds the target taken keeps its finished
folder beside it under a name of its own and says where (`TargetTaken`).

Every result has a ``manifest.json``: what ran (the strategy's class, a hash of
its code, every parameter), the inputs with their size, modification time and
content hash, the files written with their size and SHA-256, the mbosim version,
when, and a run id that also goes into the files that can carry it.
"""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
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
_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2  # linux/fs.h
_AT_FDCWD = -100
_KEPT = ".unplaced-"  # a finished result kept beside a target that another writer took


class TargetTaken(FileExistsError):
    """Another writer put something at a result's target after it was checked: the
    result was not moved there. ``kept``: where it is instead (beside the target),
    or None when nothing was written."""

    def __init__(self, label: str, kept: Path | None) -> None:
        where = f"this result is kept in {kept}" if kept is not None else "nothing was written"
        super().__init__(f"{label}: another writer put a result there after it was checked; {where}")
        self.kept = kept


@dataclasses.dataclass(frozen=True)
class Target:
    """Where a result goes (symbolic links resolved) and what was there when it was
    checked: ``entries`` of a result (or its work), the folder's identity (device
    and inode; None when nothing was there) and its manifest's run id."""

    path: Path
    label: str
    entries: list[str]
    identity: tuple[int, int] | None
    run_id: str | None

    def __iter__(self) -> Iterator[Any]:  # target, entries = check_target(...)
        return iter((self.path, self.entries))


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
    """Each input as the manifest lists it: the absolute path (a URL as given), its
    size in bytes, its modification time in ns and the SHA-256 of its content, read
    in blocks (None each when it cannot be read here).

    A URL (``s3://...``) is described by what fsspec tells of it without reading
    it: its size, and the store's own checksum (``checksum``: the ETag, an MD5 or a
    CRC the store keeps) where it gives one; ``content`` then says that the
    content was not hashed here (a ``file://`` URL is read and hashed as a file)."""
    described = []
    for item in paths:
        path = os.fspath(item)
        if "://" in path:
            described.append(_describe_url(path))
            continue
        path = os.path.abspath(path)
        try:
            stat = os.stat(path)
            digest = _sha256(Path(path))
        except OSError:
            described.append({"path": path, "bytes": None, "mtime_ns": None, "sha256": None})
        else:
            described.append({"path": path, "bytes": stat.st_size, "mtime_ns": stat.st_mtime_ns, "sha256": digest})
    return described


_CHECKSUMS = ("ETag", "etag", "e_tag", "md5Hash", "md5", "Content-MD5", "crc32c", "checksum", "sha256")


def _describe_url(url: str) -> dict[str, Any]:
    described: dict[str, Any] = {"path": url, "bytes": None, "mtime_ns": None, "sha256": None, "checksum": None}
    try:
        import fsspec

        fs, where = fsspec.core.url_to_fs(url)
        if "file" in (fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)):
            return {**describe_inputs([where])[0], "path": url}
        info = fs.info(where)
    except Exception as exc:  # noqa: BLE001 - a store that cannot be asked: say so, and go on
        return {**described, "content": f"not known: {type(exc).__name__}: {' '.join(str(exc).split())}"}
    described["bytes"] = info.get("size")
    found = next(((key, info[key]) for key in _CHECKSUMS if info.get(key) not in (None, "")), None)
    if found is not None:
        described["checksum"] = {"kind": found[0], "value": str(found[1])}
        described["content"] = "not hashed here: the store's checksum stands for it"
    else:
        described["content"] = "not hashed here, and the store gives no checksum: a change of content is not seen"
    return described


# ---- checking a target before anything runs ------------------------------------------------

def check_target(directory: str | os.PathLike[str], names: Collection[str], *, label: str,
                 work: Collection[str] = ()) -> Target:
    """The folder a result of `names` will be written to (symbolic links resolved)
    and what it holds now: the entries of a result (or of `work`), its identity
    and its manifest's run id (`Target`; unpacks as ``target, entries``).

    Raises when no result can be written there: a file in the way
    (NotADirectoryError), no permission to write (PermissionError), or entries
    that belong to no result (FileExistsError: they are never removed).
    `label` starts each message (``"--out report"``)."""
    given = os.fspath(directory)
    target = Path(os.path.realpath(given))
    if target.exists() or target.is_symlink():
        if not target.is_dir():
            raise NotADirectoryError(f"{label}: {given} is a file; expected a folder there, or nothing")
        identity = _identity(target)
        entries = sorted(entry.name for entry in os.scandir(target))
        known = {*names, MANIFEST, *work}
        others = [name for name in entries if name not in known]
        if others:
            shown = ", ".join(others[:3]) + (", ..." if len(others) > 3 else "")
            raise FileExistsError(f"{label} holds files that are not part of a result ({shown}); "
                                  "give a new or empty folder")
        for folder in (target, target.parent):
            _check_writable(folder, label)
        return Target(target, label, entries, identity, _run_id(target))
    ancestor = target.parent
    while not ancestor.exists():
        ancestor = ancestor.parent
    if not ancestor.is_dir():
        raise NotADirectoryError(f"{label}: {ancestor} is a file; expected a folder there")
    _check_writable(ancestor, label)
    return Target(target, label, [], None, None)


def made_target(target: Target) -> Target:
    """Makes the folder of a `target` that held nothing when checked (its parents
    as needed) and returns it as checked now: for a writer that fills the folder
    before its result takes its place (a sweep's finished runs). TargetTaken when
    something is there already."""
    if target.identity is not None:
        return target
    target.path.parent.mkdir(parents=True, exist_ok=True)
    try:
        target.path.mkdir()
    except FileExistsError:
        raise TargetTaken(target.label, None) from None
    return dataclasses.replace(target, identity=_identity(target.path))


def _identity(folder: Path) -> tuple[int, int] | None:
    try:
        stat = os.stat(folder)
    except OSError:
        return None
    return stat.st_dev, stat.st_ino


def _run_id(folder: Path) -> str | None:
    """The run id in the manifest of `folder`, None without one."""
    try:
        value = json.loads((folder / MANIFEST).read_text()).get("run_id")
    except (OSError, ValueError, AttributeError):
        return None
    return value if isinstance(value, str) else None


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
def replacing(target: Target, *, replace: bool) -> Iterator[Path]:
    """Yields a new empty folder beside `target`; when the block ends without an
    exception, its files are flushed to disk and the folder takes `target`'s place
    (an old result there, when `replace`, is removed once the new one is in place).
    On an exception the new folder is removed and `target` is left as it was. A
    write error is raised again as an OSError naming the target's label.

    The target must still hold what it held when checked (nothing, the same empty
    folder, or with `replace` the same result); else the finished folder is kept
    beside it and TargetTaken says where."""
    label, path = target.label, target.path
    parent = path.parent
    try:
        parent.mkdir(parents=True, exist_ok=True)
        _remove_leftovers(path)
        staging = _new_folder(path)
    except OSError as exc:
        raise OSError(f"{label}: could not write the result ({_reason(exc)})") from exc
    try:
        yield staging
        _flush(staging)
        placed = _put_in_place(staging, target, replace)
    except BaseException as exc:
        shutil.rmtree(staging, ignore_errors=True)
        if isinstance(exc, OSError):
            raise OSError(f"{label}: could not write the result ({_reason(exc)}); "
                          "what was there is unchanged") from exc
        raise
    if not placed:
        raise TargetTaken(label, _keep_aside(staging, path))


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


def _put_in_place(staging: Path, target: Target, replace: bool) -> bool:
    """Moves `staging` to the target if it still holds what it held when checked;
    False (nothing moved) when another writer took it meanwhile."""
    path = target.path
    if target.identity is None:  # nothing there: take the place only while it is free
        if not _rename(staging, path, _RENAME_NOREPLACE):
            return False
    elif not target.entries:  # an empty folder: replaced only while it is that one, empty
        if _identity(path) != target.identity:
            return False
        try:
            os.rename(staging, path)  # fails on a folder that is no longer empty
        except OSError as exc:
            if exc.errno in (errno.ENOTEMPTY, errno.EEXIST):
                return False
            raise
    else:  # a result: swapped out only when asked for, and only the one checked
        if not replace or not _same(path, target):
            return False
        if _exchange(staging, path):
            if not _same(staging, target):  # another writer's, swapped in meanwhile: back
                _exchange(staging, path)
                return False
            old = staging  # the old folder now has the temporary name
        else:
            old = _new_folder(path)
            old.rmdir()
            os.rename(path, old)
            if not _same(old, target):
                os.rename(old, path)
                return False
            try:
                os.rename(staging, path)
            except OSError:
                os.rename(old, path)
                raise
        shutil.rmtree(old, ignore_errors=True)
    _fsync_folder(path.parent)
    return True


def _same(path: Path, target: Target) -> bool:
    """Whether `path` holds the result that was checked (same folder, same run)."""
    return _identity(path) == target.identity and _run_id(path) == target.run_id


def unchanged(target: Target) -> bool:
    """Whether the target still holds what it held when checked."""
    return _identity(target.path) == target.identity and (target.identity is None
                                                          or _run_id(target.path) == target.run_id)


def _keep_aside(staging: Path, path: Path) -> Path:
    """Gives a finished result that could not take its place a name of its own
    beside its target, ``NAME.unplaced-XXXXXXXX``; returns it."""
    while True:
        kept = path.with_name(f"{path.name}{_KEPT}{uuid.uuid4().hex[:8]}")
        if _rename(staging, kept, _RENAME_NOREPLACE):
            return kept


def _rename(source: Path, destination: Path, flags: int) -> bool:
    """renameat2 with `flags` (RENAME_NOREPLACE: False when `destination` exists).
    Where the system has no renameat2, a plain rename, which fails on a folder that
    is not empty, so that nothing is ever silently replaced."""
    done = _renameat2(source, destination, flags)
    if done is not None:
        if done == 0:
            return True
        if done == errno.EEXIST:
            return False
        raise OSError(done, os.strerror(done), os.fspath(destination))
    try:
        os.rename(source, destination)  # replaces at most an empty folder
    except OSError as exc:
        if exc.errno in (errno.ENOTEMPTY, errno.EEXIST):
            return False
        raise
    return True


def _exchange(a: Path, b: Path) -> bool:
    """Swaps two folders in one step; False where the system cannot."""
    done = _renameat2(a, b, _RENAME_EXCHANGE)
    if done is None:
        return False
    if done == 0:
        return True
    raise OSError(done, os.strerror(done), os.fspath(b))


def _renameat2(source: Path, destination: Path, flags: int) -> int | None:
    """Linux's renameat2: 0 when done, else the error number; None where the system
    or the file system has no such call."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return None
    renameat2.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
    if renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(destination), flags) == 0:
        return 0
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return None  # a file system without it
    return code
