"""The code of the README and of every page of the documentation runs as shipped
and prints what its comments say."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
BLOCKS = [(page, number, block) for page in PAGES
          for number, block in enumerate(FENCE.findall(page.read_text()))]


@pytest.mark.parametrize("page, number, block", BLOCKS,
                         ids=[f"{page.relative_to(ROOT)}-{number}" for page, number, _ in BLOCKS])
def test_code_runs_and_prints_what_it_says(page, number, block, capsys, tmp_path, monkeypatch):
    # In a scratch folder that sees the committed data, so files it writes go there.
    (tmp_path / "tests").symlink_to(ROOT / "tests")
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    exec(compile(block, f"{page.name} block {number}", "exec"), {})
    printed = capsys.readouterr().out
    # A comment after a print names what it prints, before any ": why" or "<- why".
    for comment in re.findall(r"print\(.*\)\s+#\s*(.+?)(?:\s+<-.*)?$", block, re.M):
        shown = comment.split(": ")[0].strip()
        assert shown in printed, f"{shown!r} not printed"


@pytest.mark.parametrize("page", PAGES, ids=[page.name for page in PAGES])
def test_every_python_block_is_found(page):
    text = page.read_text()
    assert len(FENCE.findall(text)) == text.count("```python\n")


def test_the_pages_have_code():
    assert len(BLOCKS) >= 10
