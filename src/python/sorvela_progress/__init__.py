"""Progress of sorvela's long calls: opt-in, off by default.

    import sorvela, sorvela_progress

    with sorvela_progress.progress():          # a bar, or plain lines on standard error
        xy = sorvela.TwoDimEmbedding(x).calculate_2d_embedding()

    with sorvela_progress.progress(lambda task, done, total: print(task, done, total)):
        picks = selection.run_selection([], n, 1000)

    sorvela_progress.set_progress(True)        # for every call from now on
    sorvela_progress.set_progress(None)        # off again

A call goes through tasks (the phases of a layout, the picks of a selection run, the rows
of a score), each reported as (task, done, total): when it starts (done 0), as it moves (at
most every 0.1 s) and when it ends (done == total), on the thread that made the call. A
reporter that raises stops the call the way Ctrl-C does, and its exception propagates;
the instance stays usable.

The display draws one tqdm bar per task where tqdm is installed and the output is a
terminal or a notebook, and otherwise writes plain lines to standard error: without a
terminal (CI, a log file) one line when a task ends and one at most every 10 s while it
runs, with no control characters.
"""

from __future__ import annotations

import contextlib
import sys
import time
from typing import Callable, Iterator, Optional, TextIO, Union

__all__ = ["Reporter", "progress", "set_progress", "Display"]

Reporter = Callable[[str, int, int], object]

# The reporter sorvela calls, read at the start of every call; None when progress is off.
_active: Optional[Reporter] = None


def _in_notebook() -> bool:
    shell = getattr(sys.modules.get("IPython"), "get_ipython", lambda: None)()
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"


class Display:
    """The default reporter: one tqdm bar per task, or plain lines on `stream`."""

    def __init__(self, stream: Optional[TextIO] = None, use_tqdm: Optional[bool] = None) -> None:
        self._stream = stream if stream is not None else sys.stderr
        terminal = bool(getattr(self._stream, "isatty", lambda: False)())
        if use_tqdm is None:
            use_tqdm = terminal or _in_notebook()
        self._tqdm = None
        if use_tqdm:
            try:
                from tqdm.auto import tqdm  # noqa: PLC0415 - optional, looked for only when used
            except ImportError:
                pass
            else:
                self._tqdm = tqdm
        self._terminal = terminal
        self._bar = None
        self._task: Optional[str] = None
        self._started = 0.0
        self._next_line = 0.0

    def __call__(self, task: str, done: int, total: int) -> None:
        if task != self._task:
            self._close()
            self._task = task
            self._started = time.monotonic()
            self._next_line = self._started + 10.0
            if self._tqdm is not None:
                self._bar = self._tqdm(total=total, desc=f"sorvela: {task}", file=self._stream, leave=False)
        if self._bar is not None:
            self._bar.update(done - self._bar.n)
            if done >= total:
                self._close()
            return
        now = time.monotonic()
        if done >= total or now >= self._next_line:
            self._next_line = now + 10.0
            line = f"sorvela: {task}: {done}/{total} ({now - self._started:.1f} s)"
            if self._terminal and done < total:
                self._stream.write("\r" + line)
            else:
                self._stream.write(("\r" if self._terminal else "") + line + "\n")
            self._stream.flush()
        if done >= total:
            self._task = None

    def _close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        self._task = None


def _reporter_of(report: Union[bool, Reporter, None]) -> Optional[Reporter]:
    if report is None or report is False:
        return None
    if report is True:
        return Display()
    if not callable(report):
        raise TypeError(f"progress takes True, False, None or a callable(task, done, total), not {type(report).__name__}")
    return report


def set_progress(report: Union[bool, Reporter, None]) -> None:
    """Reports the progress of every call from now on: True for the default display, a
    callable(task, done, total) of your own, or None (or False) to stop."""
    global _active
    _active = _reporter_of(report)


@contextlib.contextmanager
def progress(report: Union[bool, Reporter, None] = True) -> Iterator[None]:
    """Reports the progress of the calls made inside the block (see set_progress); the
    setting before it comes back afterwards, also when the block raises."""
    global _active
    before = _active
    _active = _reporter_of(report)
    try:
        yield
    finally:
        _active = before
