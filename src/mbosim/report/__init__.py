"""Pictures and the page: report.png (the session), queue.png (what our place in
the queue was worth), report.html (both, with zoom and pan) and a sweep's heat
map. Drawn from a `mbosim.analysis.Result`, which finds this layer by name
(`Result.plot`, `Result.plot_queue`, `Result.html`).

matplotlib and Bokeh load when a picture is asked for, so importing mbosim stays
quick."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

from mbosim.report.style import PLAIN_TEXT

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from mbosim.analysis import Result
    from mbosim.simulation.grading import Grade

__all__ = ["grade_figure", "queue_figure", "report_figure", "write_html", "write_png"]


def report_figure(result: Result) -> Figure:
    """report.png of `result`: price with our quotes and fills, position, PnL and markouts."""
    from matplotlib import rc_context

    from mbosim.report import report_png

    with rc_context(PLAIN_TEXT):
        return report_png.draw(result)


def queue_figure(result: Result) -> Figure:
    """queue.png of `result`: fill probability by place in the queue, times to fill and
    cancel, markouts by tercile and fill kind, and the PnL split."""
    from matplotlib import rc_context

    from mbosim.report import queue_png

    with rc_context(PLAIN_TEXT):
        return queue_png.draw_queue(result)


def grade_figure(grade: Grade) -> Figure:
    """grade.png of `grade`: level-2 queue models against the exact queues."""
    from mbosim.report import grade_png

    return grade_png.draw_grade(grade)


def write_png(figure: Figure, path: Path) -> Path:
    """Writes `figure` as a PNG at 100 dpi (1500 x 1000 pixels for ours); returns `path`."""
    from matplotlib import rc_context
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(figure)
    with rc_context(PLAIN_TEXT):  # tick labels are made as the figure is drawn
        figure.savefig(path, format="png", dpi=100)
    return path


def write_html(result: Result, path: Path) -> Path:
    """Writes report.html of `result` (one self-contained file that opens offline); returns `path`."""
    from mbosim.report import html

    return html.write_html(result, path)
