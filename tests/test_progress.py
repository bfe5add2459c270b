"""Progress reports of long calls (sorvela_progress): off by default, reported as
(task, done, total) per task in order, each ending at done == total; a reporter that raises
stops the call the way Ctrl-C does and leaves the instance usable."""

import os
import subprocess
import sys
import time

import numpy as np
import pytest

import sorvela
import sorvela_progress


class Recorder:
    def __init__(self, fail_after=None, first_pause=0.0):
        self.calls = []
        self.fail_after = fail_after
        self.first_pause = first_pause

    def __call__(self, task, done, total):
        self.calls.append((task, done, total))
        if len(self.calls) == 1:
            time.sleep(self.first_pause)
        if self.fail_after is not None and len(self.calls) >= self.fail_after:
            raise LookupError("stop here")

    def tasks(self):
        names = []
        for task, _, _ in self.calls:
            if not names or names[-1] != task:
                names.append(task)
        return names

    def check_well_formed(self):
        """Each task: one total, done never falling, from 0 up to the total."""
        by_task = {}
        for task, done, total in self.calls:
            by_task.setdefault(task, []).append((done, total))
        for task, reports in by_task.items():
            assert len({total for _, total in reports}) == 1, task
            dones = [done for done, _ in reports]
            assert dones == sorted(dones), task
            assert dones[0] == 0 and dones[-1] == reports[0][1], (task, reports)


def rows(n, dim, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def test_a_layout_reports_its_phases_in_order():
    recorder = Recorder()
    with sorvela_progress.progress(recorder):
        sorvela.TwoDimEmbedding(rows(300, 8)).calculate_2d_embedding()
    recorder.check_well_formed()
    assert recorder.tasks() == ["neighbours", "pairs", "optimisation, phase 1 of 3", "optimisation, phase 2 of 3",
                                "optimisation, phase 3 of 3"]
    assert recorder.calls[-1] == ("optimisation, phase 3 of 3", 250, 250)


@pytest.mark.parametrize("minimum_distance, expected_picks", [(None, 40), (1e9, 1)])
def test_a_selection_run_reports_its_picks(minimum_distance, expected_picks):
    selection = sorvela.Selection()
    recorder = Recorder()
    with sorvela_progress.progress(recorder):
        selection.add_diversifying_strategy(rows(2000, 48), 1.0, minimum_distance)
        picks = selection.run_selection([3, 7], 2000, 40)
    assert len(picks) == expected_picks + (1 if minimum_distance else 0)
    recorder.check_well_formed()
    assert recorder.tasks() == ["8-bit copy", "picks"]
    # The picks task counts the preselected samples and ends at the requested count, also
    # when the stopping condition ends the run early.
    assert recorder.calls[-1] == ("picks", 40, 40)


@pytest.mark.parametrize("make", [
    lambda: sorvela.Typicality(rows(1500, 16)).calculate_typicality(5),
    lambda: sorvela.Typicality(rows(600, 16)).calculate_typicality(400),
    lambda: sorvela.Similarity(rows(1500, 16)).calculate_similarity(rows(70, 16, 1)),
], ids=["typicality", "typicality, many neighbours", "similarity"])
def test_scores_report_their_rows(make):
    recorder = Recorder()
    with sorvela_progress.progress(recorder):
        make()
    recorder.check_well_formed()
    assert recorder.tasks() in (["neighbours"], ["nearest queries"])


def test_a_reporter_that_raises_stops_the_call_and_the_instance_stays_usable():
    selection = sorvela.Selection()
    selection.add_weighting_strategy(np.arange(1, 3001, dtype=np.float32), 1.0)
    selection.add_diversifying_strategy(rows(3000, 48), 1.0)
    # The first report takes longer than the interval between reports, so the next poll
    # reports, and raises, whatever the speed of the machine.
    recorder = Recorder(fail_after=2, first_pause=0.15)
    with sorvela_progress.progress(recorder):
        with pytest.raises(LookupError, match="stop here"):
            selection.run_selection([], 3000, 2000)
    assert recorder.calls[0] == ("picks", 0, 2000) and 0 < recorder.calls[1][1] < 2000, recorder.calls
    # Not borrowed any more, and the strategies took in only whole picks: a new run
    # continues from them like any later run.
    again = selection.run_selection([], 3000, 5)
    assert len(again) == 5 and len(set(again)) == 5
    t = sorvela.Typicality(rows(200, 8))
    with sorvela_progress.progress(Recorder(fail_after=1)):
        with pytest.raises(LookupError):
            t.calculate_typicality(3)
    assert len(t.calculate_typicality(3)) == 200


def test_settings_nest_and_refuse_what_is_not_a_reporter():
    outer, inner = Recorder(), Recorder()
    sorvela_progress.set_progress(outer)
    try:
        with sorvela_progress.progress(inner):
            sorvela.Similarity(rows(50, 4)).calculate_similarity(rows(5, 4, 1))
        sorvela.Similarity(rows(50, 4)).calculate_similarity(rows(5, 4, 1))
        with sorvela_progress.progress(None):
            sorvela.Similarity(rows(50, 4)).calculate_similarity(rows(5, 4, 1))
    finally:
        sorvela_progress.set_progress(None)
    assert inner.tasks() == ["nearest queries"] and outer.tasks() == ["nearest queries"]
    assert len(outer.calls) == len(inner.calls)
    with pytest.raises(TypeError, match="callable"):
        sorvela_progress.set_progress("yes")


SCRIPT = """
import numpy as np, sorvela, sorvela_progress
x = np.random.default_rng(0).standard_normal((400, 8)).astype(np.float32)
{setting}
sorvela.TwoDimEmbedding(x).calculate_2d_embedding()
s = sorvela.Selection()
s.add_diversifying_strategy(x, 1.0)
s.run_selection([], 400, 20)
"""


@pytest.mark.parametrize("setting, silent", [("pass", True), ("sorvela_progress.set_progress(True)", False)],
                         ids=["off by default", "the display without a terminal"])
def test_output_without_a_terminal(setting, silent):
    run = subprocess.run([sys.executable, "-c", SCRIPT.format(setting=setting)], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    if silent:
        assert run.stderr == ""
    else:
        lines = run.stderr.splitlines()
        assert "sorvela: picks: 20/20" in " ".join(lines) and "optimisation, phase 3 of 3: 250/250" in " ".join(lines)
        assert "\r" not in run.stderr and "\x1b" not in run.stderr
