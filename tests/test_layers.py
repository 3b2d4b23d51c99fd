"""The package's layers: each module imports only its own layer and those below it,
with no circle inside a layer, and importing mbosim loads no plotting, no numba
and no pandas."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import mbosim

PACKAGE = Path(mbosim.__file__).parent
# Bottom first. The package's __init__, __main__ and the public name `compiled`
# re-export what lies below them.
LAYERS = ["_simcore", "types", "data", "analysis", "simulation", "report", "sweep", "cli"]
TOP = {"", "__main__", "compiled", "compiled.examples"}


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(path: Path) -> set[str]:
    """The mbosim modules `path` imports, inside functions too, leaving out imports
    under ``if TYPE_CHECKING:``."""
    tree = ast.parse(path.read_text())
    typing_only = {id(node) for block in ast.walk(tree) if isinstance(block, ast.If)
                   and "TYPE_CHECKING" in ast.unparse(block.test) for line in block.body for node in ast.walk(line)}
    here = module_name(path).split(".") if path.name == "__init__.py" else module_name(path).split(".")[:-1]
    found = set()
    for node in ast.walk(tree):
        if id(node) in typing_only:
            continue
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(["mbosim", *here[:len(here) - node.level + 1], *([base] if base else [])])
            names = [base] + [f"{base}.{alias.name}" for alias in node.names]
        else:
            continue
        for name in names:
            if name == "mbosim" or name.startswith("mbosim."):
                found.add(name.removeprefix("mbosim").removeprefix("."))
    return found


MODULES = {module_name(path): path for path in PACKAGE.rglob("*.py")}


def resolve(name: str) -> str | None:
    """The module `name` is or is in (``data.events.Events`` -> ``data.events``)."""
    while name and name not in MODULES and name != "_simcore":
        name = name.rpartition(".")[0]
    return name or None


def layer(name: str) -> int:
    return LAYERS.index(name.partition(".")[0])


@pytest.mark.parametrize("name", sorted(name for name in MODULES if name not in TOP))
def test_a_module_imports_only_its_layer_and_those_below(name):
    upward = sorted(target for target in map(resolve, imports(MODULES[name]))
                    if target and target not in TOP and layer(target) > layer(name))
    assert upward == [], f"mbosim.{name} imports a layer above its own"


def test_no_module_imports_itself_back_through_others():
    graph = {name: {resolve(target) for target in imports(path)} - {None, name} for name, path in MODULES.items()}
    # A package importing its own submodules (a re-export) is no circle.
    graph = {name: {t for t in targets if not (MODULES[name].name == "__init__.py" and t.startswith(f"{name}."))}
             for name, targets in graph.items()}
    circles = []

    def visit(name: str, path: list[str]) -> None:
        for target in sorted(graph.get(name, ())):
            if target in path:
                circles.append(path[path.index(target):] + [target])
            elif target not in done:
                visit(target, path + [target])
        done.add(name)

    done: set[str] = set()
    for name in sorted(graph):
        if name not in done:
            visit(name, [name])
    assert circles == []


def test_importing_mbosim_loads_no_plotting_numba_or_pandas():
    code = ("import sys, mbosim, mbosim.compiled; "
            "print(sorted(m for m in ('matplotlib', 'bokeh', 'numba', 'pandas', 'pyarrow', 'distributed') "
            "if m in sys.modules))")
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert loaded.strip() == "[]"


@pytest.mark.parametrize("strategy", ["market_maker", "market_maker_compiled"])
def test_a_backtest_loads_pandas_only_when_a_table_is_read(strategy):
    code = ("import sys, mbosim; "
            "events = mbosim.read_events(sys.argv[1]); "
            f"result = mbosim.backtest(events, mbosim.make_strategy({strategy!r}, {{}}), progress=False); "
            "loaded = lambda: sorted(m for m in ('matplotlib', 'bokeh', 'pandas') if m in sys.modules); "
            "summary, before = result.summary, loaded(); "
            "result.fills; print(summary['fills'] > 0, before, loaded())")
    excerpt = Path(__file__).parent / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"
    loaded = subprocess.run([sys.executable, "-c", code, str(excerpt)], capture_output=True, text=True, check=True)
    assert loaded.stdout.strip() == "True [] ['pandas']"
