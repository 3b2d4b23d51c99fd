"""A sweep's output folder: each finished run kept in ``partial/`` as it comes back
(so a stopped sweep resumes where it stopped), and at the end the whole result put
in place of the folder in one step."""

from __future__ import annotations

import dataclasses
import json
import math
import os
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from mbosim.analysis import SUMMARY_FIELDS, folders
from mbosim.data.files import write_atomically
from mbosim.sweep.results import row_outcome
from mbosim.sweep.tasks import input_location

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["PARTIAL", "Folder", "Wording"]


@dataclasses.dataclass(frozen=True)
class Wording:
    """How refusals about the output folder name it and the ways out."""

    label: Callable[[str], str] = str
    overwrite: str = "pass overwrite=True to replace it"
    resume: str = "resume=True"
    restart: str = "overwrite=True"


PARTIAL = "partial"  # the folder of finished runs inside a sweep's output folder


# What must be equal for a sweep to resume another one's finished runs (and the
# version, the inputs' content and the strategy's code, compared first).
_SAME = ("strategy", "strategy_class", "grid", "fixed", "defaults", "settings", "inputs")


class Folder:
    """A sweep's output folder: its finished runs in ``partial/``, one small JSON
    file each named by the run's index (what came back from the worker, with the
    input's absolute path and the parameters), with the sweep's manifest, and at
    the end the whole result put in place of the folder."""

    def __init__(self, out: str | os.PathLike[str], plan: dict[str, Any], runs: list[tuple[str, dict[str, Any]]],
                 keys: list[str], *, resume: bool, overwrite: bool, wording: Wording) -> None:
        given = os.fspath(out)
        self.label = wording.label(given)
        if resume and overwrite:
            raise ValueError(f"{wording.resume} and {wording.restart}: give one of them")
        self.checked = folders.check_target(given, folders.SWEEP_FILES, label=self.label, work=(PARTIAL,))
        self.target, entries = self.checked
        self.partial = self.target / PARTIAL
        finished = [name for name in entries if name != PARTIAL]
        if not (resume or overwrite):
            if PARTIAL in entries:
                raise FileExistsError(f"{self.label} holds an unfinished sweep ({PARTIAL}/); {wording.resume} "
                                      f"finishes it, {wording.restart} starts anew")
            folders.refuse_existing(self.label, finished, wording.overwrite)
        self.runs, self.keys = runs, keys
        self.plan = json.loads(json.dumps(plan))  # as a manifest reads back
        self.manifest: dict[str, Any] | None = None
        self.done: dict[int, dict[str, Any]] = {}
        self.restart = overwrite and self.partial.is_dir()  # its runs go once this sweep keeps its first
        if resume and self.partial.is_dir():
            self.manifest = self._same(self.partial / folders.MANIFEST, wording)
            self.done = self._read_partial()
        elif resume and finished:
            self.manifest = self._same(self.target / folders.MANIFEST, wording)
            self.done = self._read_finished()

    def _same(self, path: Path, wording: Wording) -> dict[str, Any]:
        """The manifest at `path`, if it is of a sweep like this one (and, for a
        finished result, its files are those it lists)."""
        try:
            manifest = json.loads(path.read_text())
            if path.parent == self.target:
                manifest = folders.read_manifest(self.target)
        except (OSError, ValueError) as exc:
            raise ValueError(f"{self.label}: cannot resume the sweep there ({exc}); "
                             f"{wording.restart} starts anew") from None
        there, now = manifest.get("inputs"), self.plan["inputs"]
        if isinstance(there, list) and [i.get("path") for i in there if isinstance(i, dict)] == \
                [i["path"] for i in now]:
            for before, after in zip(there, now):
                if _content(before) != _content(after):
                    raise ValueError(f"{self.label}: cannot resume: the content of {after['path']} changed since "
                                     f"the sweep started; {wording.restart} starts anew")
            there = now  # the same content: a file touched or copied anew still resumes
        code = manifest.get("strategy_code")
        if code != self.plan["strategy_code"]:
            files = ", ".join(self.plan["strategy_code"]["sources"]) or self.plan["strategy_code"]["class"]
            raise ValueError(f"{self.label}: cannot resume: the code of {self.plan['strategy']} ({files}) changed "
                             f"since the sweep started; {wording.restart} starts anew")
        for key in _SAME:
            if (there if key == "inputs" else manifest.get(key)) != self.plan[key]:
                raise ValueError(f"{self.label}: cannot resume a sweep with other {key.replace('_', ' ')} "
                                 f"(there: {_short(manifest.get(key))}; now: {_short(self.plan[key])}); "
                                 f"{wording.restart} starts anew")
        if manifest.get("mbosim_version") != folders.version():
            raise ValueError(f"{self.label}: cannot resume a sweep of mbosim {manifest.get('mbosim_version')} "
                             f"with mbosim {folders.version()}; {wording.restart} starts anew")
        return manifest

    def _check_row(self, index: int, row: dict[str, Any], where: Path) -> None:
        params = self.runs[index][1] if index < len(self.runs) else None
        if params is None or any(row.get(key) != params[key] for key in self.keys):
            raise ValueError(f"{self.label}: {where} is not the row of run {index} of this sweep")

    def _read_partial(self) -> dict[int, dict[str, Any]]:

        done = {}
        for entry in os.scandir(self.partial):
            stem, _, suffix = entry.name.partition(".")
            if suffix != "json" or not stem.isdigit():
                continue  # the manifest, a run being written when the sweep stopped
            index, where = int(stem), Path(entry.path)
            try:
                kept = json.loads(where.read_text())
                path, params = self.runs[index] if index < len(self.runs) else ("", {})
                same = kept["path"] == input_location(path) and kept["params"] == params
                outcome = {name: kept[name] for name in ("summary", "error", "seconds", "worker")}
            except (ValueError, KeyError, TypeError) as exc:
                raise ValueError(f"{self.label}: {where} is not a run mbosim kept ({exc})") from None
            if not same:
                raise ValueError(f"{self.label}: {where} is not run {index} of this sweep")
            summary = outcome["summary"]
            if summary is not None:  # NaN was kept as null
                outcome["summary"] = {name: math.nan if summary[name] is None else summary[name]
                                      for name in SUMMARY_FIELDS}
            outcome["seconds"] = math.nan if outcome["seconds"] is None else outcome["seconds"]
            done[index] = outcome
        return done

    def _read_finished(self) -> dict[int, dict[str, Any]]:
        import pyarrow.parquet as pq

        path = self.target / "results.parquet"
        rows = pq.read_table(path).to_pylist()
        if len(rows) != len(self.runs):
            raise ValueError(f"{self.label}: {path} does not hold one row per run of this sweep")
        for index, row in enumerate(rows):
            self._check_row(index, row, path)
        return {index: row_outcome(row) for index, row in enumerate(rows)}

    def keep(self, index: int, outcome: dict[str, Any]) -> None:
        """Keeps what run `index` gave (the folder is made on the first call, with
        the manifest)."""
        if self.manifest is None:
            # The folder is this sweep's from here on: made now if there was none (another
            # writer's result there since is never written into), else still the one checked.
            if not folders.unchanged(self.checked):
                raise folders.TargetTaken(self.label, None)
            self.checked = folders.made_target(self.checked)
            if self.restart:
                import shutil

                shutil.rmtree(self.partial)
            self.partial.mkdir(exist_ok=True)
            self.checked = dataclasses.replace(self.checked, entries=sorted({*self.checked.entries, PARTIAL}))
            self.manifest = folders.new_manifest("sweep", **self.plan)
            write_atomically(self.partial / folders.MANIFEST,
                                     lambda file: file.write((json.dumps(self.manifest, indent=2) + "\n").encode()))
        path, params = self.runs[index]
        kept = {"path": input_location(path), "params": params, **outcome}
        text = json.dumps(_nulls(kept))
        write_atomically(self.partial / f"{index:06d}.json", lambda file: file.write(text.encode()))

    def finish(self, results: pd.DataFrame, draw: Callable[[pd.DataFrame, Path], dict[str, str] | None] | None
               ) -> None:
        """Puts ``results.parquet``, what `draw` adds and ``manifest.json`` in place
        of the folder (its unfinished runs with it). `draw` returns the pictures it
        could not draw, with why (named under ``not_drawn`` in the manifest)."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        manifest = self.manifest or folders.new_manifest("sweep", **self.plan)
        failed = int(results["error"].notna().sum())
        manifest = {**manifest, "finished": folders.now(), "runs": len(results), "failed": failed}
        # The folder checked at the start (with this sweep's runs in it) is replaced,
        # never a result another writer put there meanwhile.
        with folders.replacing(self.checked, replace=True) as staging:
            table = pa.Table.from_pandas(results, preserve_index=False)
            tag = {folders.RUN_ID_KEY: manifest["run_id"].encode()}
            pq.write_table(table.replace_schema_metadata({**(table.schema.metadata or {}), **tag}),
                           staging / "results.parquet")
            failed = draw(results, staging) if draw is not None else None
            if failed:
                manifest["not_drawn"] = failed
            folders.write_manifest(staging, manifest)


def _content(described: Any) -> Any:
    """What says an input's content (its size, hash or store checksum), not when it was written."""
    if not isinstance(described, dict):
        return described
    return {key: value for key, value in described.items() if key != "mtime_ns"}


def _nulls(value: Any) -> Any:
    """`value` for JSON: NaN becomes null."""
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, dict):
        return {key: _nulls(item) for key, item in value.items()}
    return value


def _short(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 80 else text[:77] + "..."
