"""The diversifying strategy on sets large enough that a pick reads only the rows it may
lower: its picks stay those of the plain float32 model, on hard rows and across runs."""

import numpy as np
import pytest

import reference
import sorvela

# The model's float32 arithmetic meets the NaN and infinite rows.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

N, D = 40_000, 64  # enough rows, and few enough directions, for the projected screen


def low_rank_rows(seed):
    """Rows near a 6-dimensional subspace, with duplicates, a zero row, a far row, NaN and
    infinite rows. (A row so far that no distance lowers its 1e8 would put 1e8 into the
    spread, where the logarithms of the potentials tie and the model breaks ties in its
    own way.)"""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((N, 6)).astype(np.float32) @ rng.standard_normal((6, D)).astype(np.float32)
    x += np.float32(1e-3) * rng.standard_normal((N, D), dtype=np.float32)
    x[100:110] = x[7]
    x[200] = 0.0
    x[201, 3] = np.nan
    x[202, 0] = np.inf
    x[203] = 30.0
    return x


@pytest.fixture(scope="module")
def rows():
    return low_rank_rows(1)


@pytest.mark.parametrize("preselected", [[], [7, 7, 200, 203]])
def test_picks_match_the_model(rows, preselected):
    selection = sorvela.Selection()
    selection.add_diversifying_strategy(rows, 1.0)
    got = selection.run_selection(preselected, N, 80)
    model = reference.select([reference.Diversifying(rows, 1.0)], preselected, N, 80)
    assert got == model


def test_state_carries_over_runs(rows):
    selection = sorvela.Selection()
    selection.add_diversifying_strategy(rows, 1.0, 0.5)
    first = selection.run_selection([], N, 40)
    second = selection.run_selection(first[:5], N, 30)
    model = reference.Diversifying(rows, 1.0, 0.5)
    assert first == reference.select([model], [], N, 40)
    assert second == reference.select([model], first[:5], N, 30)


def test_same_picks_with_one_and_two_threads(same_output_with_one_and_two_threads):
    same_output_with_one_and_two_threads(
        "import sys; sys.path.insert(0, 'tests')\n"
        "import sorvela, test_diversifying as t\n"
        "s = sorvela.Selection()\n"
        "s.add_diversifying_strategy(t.low_rank_rows(2), 1.0)\n"
        "print(s.run_selection([], t.N, 60))\n")
