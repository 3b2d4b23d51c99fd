"""The examples and the README's code run as shipped."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize(
    "script, expected",
    [
        ("demo.py", "FILL #1000000000 B 2 @ 10000  (t=3000)"),
        ("batch_replay.py", "replayed 20000 events"),
        ("backtest.py", "bought 1 @ 4800.25 at 23:00:00.164487, position 1"),
        ("compiled_strategy.py", "interpreted"),
    ],
)
def test_example_runs(script, expected, tmp_path):
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / script), str(tmp_path)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert expected in result.stdout


README_BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


@pytest.mark.parametrize("block", README_BLOCKS, ids=[f"block-{i}" for i in range(len(README_BLOCKS))])
def test_readme_code_runs_and_prints_what_it_says(block, capsys, tmp_path, monkeypatch):
    # In a scratch folder that sees the committed data, so files it writes go there.
    (tmp_path / "tests").symlink_to(ROOT / "tests")
    monkeypatch.chdir(tmp_path)
    exec(compile(block, "README.md", "exec"), {})
    printed = capsys.readouterr().out
    # A comment after a print names what it prints, before any ": why" or "<- why".
    for comment in re.findall(r"print\(.*\)\s+#\s*(.+?)(?:\s+<-.*)?$", block, re.M):
        shown = comment.split(": ")[0].strip()
        assert shown in printed, f"{shown!r} not printed"


def test_readme_has_code_blocks():
    assert len(README_BLOCKS) == 10
