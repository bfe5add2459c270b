"""The diversifying strategy screens rows with 8-bit integer products before computing
exact distances; its picks must be those of the exact distances however wide the rows."""

import numpy as np
import pytest

import sorvela
from sorvela_ray._selection import _LocalShards as InProcessShards


@pytest.mark.parametrize("width", [64, 140_000])
def test_picks_of_exact_distances_at_any_width(width):
    # Sample 2 lies next to sample 1 (distance 0.1 per column), sample 3 halfway between
    # 0 and 1: after 0 and 1, sample 3 is the farthest from both. Integer sums of
    # products that overflow 32 bits lose it from about 70,000 columns on.
    c = np.array([1.0, 10.0, 9.9, 5.0], dtype=np.float32)
    rows = c[:, None] * np.ones((1, width), dtype=np.float32)
    selection = sorvela.Selection()
    selection.add_diversifying_strategy(rows, 1.0)
    assert selection.run_selection([], 4, 3) == [0, 1, 3]



def clustered_rows(n, dim, seed):
    """Tight clusters: a pick lowers its whole cluster, among them the rows whose bounds
    lead the next steps, so picks that wait must be taken in before those rows are."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((40, dim)).astype(np.float32) * 4
    x = centres[rng.integers(0, 40, n)] + rng.standard_normal((n, dim)).astype(np.float32)
    x[17:21] = x[5]  # copies
    return x.astype(np.float32)


@pytest.mark.parametrize("strength, weighted, minimum_distance, preselected", [
    (1.0, False, None, []),
    (2.5, True, 3.0, [5, 5, 900]),  # stops once the best candidate lies closer than 3
    (-1.0, False, None, [3]),       # favours near rows: every pick is taken in at once
    (1.0, True, None, [2999]),
])
def test_picks_that_wait_for_one_pass_are_the_picks_taken_in_at_once(strength, weighted, minimum_distance,
                                                                     preselected):
    # One selection of 3,000 rows lets picks wait; shards of 500 rows (the same selection,
    # bit for bit) are too small for that and take every pick into every row at once.
    x = clustered_rows(3000, 48, 4)
    w = np.random.default_rng(8).uniform(0.5, 2.0, len(x)).astype(np.float32)

    def add(selection, rows):
        if weighted:
            selection.add_weighting_strategy(w[rows], 1.0)
        selection.add_diversifying_strategy(x[rows], strength, minimum_distance)

    one = sorvela.Selection()
    add(one, slice(None))
    shards = InProcessShards([500] * 6, lambda s, _, start, n: add(s, slice(start, start + n)))
    for picks in (preselected, [], [7, 7]):  # the state carries over runs
        expected = shards.run(picks, 150)
        assert one.run_selection(picks, len(x), 150) == expected
        if minimum_distance is None:
            assert len(expected) == 150
