"""The diversifying strategy screens rows with 8-bit integer products before computing
exact distances; its picks must be those of the exact distances however wide the rows."""

import numpy as np
import pytest

import sorvela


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
