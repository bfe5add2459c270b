"""The greedy selection loop and the weighting, diversifying and balancing strategies."""

import math
import time

import numpy as np
import pytest
import sorvela

import reference

Selection = sorvela.Selection
LINE = [[0.0], [1.0], [3.0]]


def run(setup, preselected=(), n_total=3, n_select=3):
    selection = Selection()
    setup(selection)
    return selection.run_selection(list(preselected), n_total, n_select)


# --- the loop ---------------------------------------------------------------------------

@pytest.mark.parametrize("preselected, n_total, n_select, expected", [
    ([], 5, 3, [0, 1, 2]),
    ([3], 5, 3, [3, 0, 1]),
    ([4, 4], 5, 1, [4, 4]),       # longer than asked: returned unchanged
    ([1, 1], 3, 3, [1, 1, 0]),    # duplicates kept
    ([], 0, 0, []),
    ([], 1, 1, [0]),
])
def test_without_strategies_lowest_free_indices_win(preselected, n_total, n_select, expected):
    assert Selection().run_selection(preselected, n_total, n_select) == expected


def test_asking_for_more_than_there_are_repeats_instead_of_hanging():
    assert Selection().run_selection([], 2, 4) == [0, 1, 0, 0]


@pytest.mark.parametrize("n", [5_000, 70_000])  # ties across blocks, and across the ranges scored apart
def test_equal_scores_everywhere_go_to_the_lowest_index(n):
    assert run(lambda s: s.add_weighting_strategy([1.0] * n, 1.0), n_total=n, n_select=3) == [0, 1, 2]


def test_equal_scores_of_unequal_potentials_across_blocks_go_to_the_lowest_index():
    # Neighbouring floats near 2^100 have the same logarithm: the larger potential, four
    # blocks of candidates further on, ties with the smaller one and loses on its index.
    low = 2.0 ** 100
    high = float(np.nextafter(np.float32(low), np.float32(np.inf)))
    assert run(lambda s: s.add_weighting_strategy([low, high], 1.0), n_total=2, n_select=1) == [0]
    weights = [1.0] * 10_000
    weights[3_000], weights[9_000] = low, high
    assert run(lambda s: s.add_weighting_strategy(weights, 1.0), n_total=10_000, n_select=2) == [3_000, 9_000]


@pytest.mark.timed
def test_repeated_picks_keep_each_step_short():
    # Every candidate is taken after three steps; each step after that repeats index 0.
    # The masked samples are walked once a step, not once for every repeat.
    start = time.perf_counter()
    result = run(lambda s: s.add_weighting_strategy([1.0, 1.0, 1.0], 1.0), n_select=400_000)
    elapsed = time.perf_counter() - start
    assert result[:3] == [0, 1, 2] and result[3:] == [0] * (400_000 - 3)
    assert elapsed < 10, f"{elapsed:.1f} s for 400,000 steps over three candidates"


def test_a_pick_count_beyond_memory_fails_at_once():
    selection = Selection()
    selection.add_weighting_strategy([1.0, 1.0, 1.0], 1.0)
    with pytest.raises(MemoryError):
        selection.run_selection([], 3, 2**64 - 1)
    assert selection.run_selection([], 3, 2) == [0, 1]


def test_empty_score_vector_panics(panic_exception):
    with pytest.raises(panic_exception):
        Selection().run_selection([], 0, 1)


def test_preselected_index_beyond_the_scores_panics(panic_exception):
    with pytest.raises(panic_exception, match="index out of bounds"):
        Selection().run_selection([5], 3, 2)


def test_weights_are_broadcast_from_length_one_and_otherwise_must_match(panic_exception):
    assert run(lambda s: s.add_weighting_strategy([2.0], 1.0), n_total=3, n_select=1) == [0]
    with pytest.raises(panic_exception, match=r"selected_sample \(1\) is bigger than the number of samples \(1\)"):
        run(lambda s: s.add_weighting_strategy([2.0], 1.0), n_total=3, n_select=2)
    with pytest.raises(panic_exception, match="broadcast"):
        run(lambda s: s.add_weighting_strategy([1.0, 2.0], 1.0), n_total=3)
    # A single candidate's score vector takes the length of the potentials.
    assert run(lambda s: s.add_weighting_strategy([1.0, 5.0, 3.0], 1.0), n_total=1, n_select=2) == [1, 2]


def test_nan_score_panics_unless_there_is_a_single_candidate(panic_exception):
    # strength 0 times ln(inf) is NaN, also far from the best candidate
    with pytest.raises(panic_exception, match="NaN"):
        run(lambda s: s.add_weighting_strategy([1.0, math.inf], 0.0), n_total=2, n_select=1)
    weights = [1.0] * 9_000
    weights[8_000] = math.inf
    with pytest.raises(panic_exception, match="NaN"):
        run(lambda s: s.add_weighting_strategy(weights, 0.0), n_total=9_000, n_select=1)
    assert run(lambda s: s.add_weighting_strategy([math.inf], 0.0), n_total=1, n_select=1) == [0]


@pytest.mark.parametrize("weights", [[0.0, -5.0, float("nan"), 1e-9], [1e-8, 0.0, -1.0, float("nan")]])
def test_potentials_at_or_below_the_floor_tie(weights):
    assert run(lambda s: s.add_weighting_strategy(weights, 1.0), n_total=4, n_select=4) == [0, 1, 2, 3]


def test_strategy_state_carries_over_to_the_next_run():
    def two_weightings(selection):
        selection.add_weighting_strategy([1.0, 3.0, 10.0], 1.0)
        selection.add_weighting_strategy([2.0, 1.0, 0.0], 1.0)

    # Fresh: ln 1 + ln 2 < ln 3 + ln 1, so sample 1 wins. With sample 2's weight of 10
    # already summed in the first strategy, ln 11 + ln 2 > ln 13 + ln 1 and sample 0 wins.
    assert run(two_weightings, n_select=1) == [1]
    selection = Selection()
    two_weightings(selection)
    assert selection.run_selection([2], 3, 1) == [2]
    assert selection.run_selection([], 3, 1) == [0]


def test_strategy_added_after_a_run_starts_fresh():
    selection = Selection()
    selection.add_weighting_strategy([1.0, 1.0, 1.0], 1.0)
    assert selection.run_selection([], 3, 2) == [0, 1]
    selection.add_diversifying_strategy(LINE, 1.0)
    assert selection.run_selection([], 3, 2) == [0, 2]


# --- weighting -------------------------------------------------------------------------

def test_weighting_prefers_heavy_samples_and_runs_accumulate():
    selection = Selection()
    selection.add_weighting_strategy([1, 2, 3], 1.0)
    assert selection.run_selection([2, 0], 3, 3) == [2, 0, 1]


def test_weighting_index_panic_message(panic_exception):
    with pytest.raises(panic_exception) as info:
        run(lambda s: s.add_weighting_strategy([1.0, 2.0, 3.0], 1.0), preselected=[3], n_total=4, n_select=4)
    assert str(info.value) == "The index of the selected_sample (3) is bigger than the number of samples (3)"


# --- diversifying ----------------------------------------------------------------------

@pytest.mark.parametrize("minimum_distance, expected", [
    (None, [0, 2, 1]),
    (1.2, [0, 2]),       # third check: 0.72 + 9 > 0.5 + 9
    (-1.2, [0, 2]),      # the sign does not matter
    (0.9, [0, 2, 1]),    # 0.405 + 9 < 9.5
    (0.0, [0, 2, 1]),
    (float("nan"), [0, 2, 1]),
    (2e4, []),           # above sqrt(2e8): even the first candidate stops
])
def test_diversifying_spreads_and_stops(minimum_distance, expected):
    assert run(lambda s: s.add_diversifying_strategy(LINE, 1.0, minimum_distance)) == expected


def test_diversifying_index_checks(panic_exception):
    with pytest.raises(panic_exception, match=r"^The index of the selected_sample \(3\) is bigger than the "
                                              r"number of samples \(3\)$"):
        run(lambda s: s.add_diversifying_strategy(LINE, 1.0), preselected=[3], n_total=4, n_select=4)
    # A single embedding broadcasts to every candidate; the stopping check still looks at
    # the index first, threshold or not.
    with pytest.raises(panic_exception, match=r"^The index of the candidate_index \(1\) is bigger than the "
                                              r"number of samples \(1\)$"):
        run(lambda s: s.add_diversifying_strategy([[0.0]], 1.0), preselected=[0], n_total=3, n_select=2)


def test_diversifying_rejects_uneven_rows(panic_exception):
    with pytest.raises(panic_exception, match="IncompatibleShape"):
        Selection().add_diversifying_strategy([[1.0, 2.0], [1.0], [1.0, 2.0, 3.0]], 1.0)


def test_diversifying_survives_nan_and_infinite_embeddings():
    embeddings = [[0.0], [float("nan")], [float("inf")], [2.0]]
    result = run(lambda s: s.add_diversifying_strategy(embeddings, 1.0), n_total=4, n_select=4)
    assert sorted(result) == [0, 1, 2, 3]


def test_repeated_preselection_counts_twice_in_the_spread():
    # S = 2e8 swamps every distance of at most 8: all candidates tie, lowest index wins.
    embeddings = [[0.0], [2.0], [1.0], [3.0]]
    assert run(lambda s: s.add_diversifying_strategy(embeddings, 1.0), preselected=[0, 0],
               n_total=4, n_select=4) == [0, 0, 1, 2]


# --- balancing -------------------------------------------------------------------------

CLASSES = [[1.0, 0.0], [0.0, 1.0], [0.5, 0.5]]


@pytest.mark.parametrize("preselected, expected", [
    ([], [2, 0, 1]),     # potentials ~ [0.0869, 0.0869, 1.443], then a tie between 0 and 1
    ([0], [0, 1, 2]),    # potentials ~ [0.0869, 1.443, 1.195]
])
def test_balancing_moves_towards_the_target(preselected, expected):
    assert run(lambda s: s.add_balancing_strategy(CLASSES, [0.5, 0.5], 1.0), preselected=preselected) == expected


def test_balancing_checks(panic_exception):
    with pytest.raises(ValueError, match=r"^`class_distributions` is not a 2D matrix, uneven length of rows$"):
        Selection().add_balancing_strategy([[0.5, 0.5], [1.0]], [0.5, 0.5], 1.0)
    with pytest.raises(panic_exception):
        Selection().add_balancing_strategy([], [], 1.0)
    with pytest.raises(panic_exception, match=r"DimensionMismatch\(2, 3\)$"):
        Selection().add_balancing_strategy([[1.0, 0.0]], [1.0, 0.0, 0.0], 1.0)
    with pytest.raises(panic_exception, match=r"^assertion failed: index < dim$"):
        run(lambda s: s.add_balancing_strategy(CLASSES, [0.5, 0.5], 1.0), preselected=[3], n_total=4)


def test_balancing_floors_a_perfect_one_hot_match():
    # With sums [5, 0] a [1, 0] candidate gives d = 0 exactly (potential -1e10, floored),
    # while [0.9, 0.1] gets about 59.5.
    rows = [[1.0, 0.0]] * 5 + [[1.0, 0.0], [0.9, 0.1]]
    result = run(lambda s: s.add_balancing_strategy(rows, [1.0, 0.0], 1.0), preselected=range(5),
                 n_total=7, n_select=6)
    assert result[-1] == 6


# --- the engine against a plain numpy model ---------------------------------------------

def random_case(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 60))
    weights = rng.uniform(0.1, 2.0, n).astype(np.float32)
    embeddings = rng.integers(-4, 5, size=(n, 3)).astype(np.float32)
    classes = rng.dirichlet(np.ones(4), size=n).astype(np.float32)
    target = rng.dirichlet(np.ones(4)).astype(np.float32)
    preselected = [int(i) for i in rng.choice(n, size=int(rng.integers(0, 3)), replace=False)]
    strengths = rng.uniform(0.2, 2.0, 3)
    threshold = float(rng.uniform(0.5, 2.0)) if seed % 2 else None
    return n, weights, embeddings, classes, target, preselected, strengths, threshold


@pytest.mark.parametrize("strengths", [(1.0, -0.7, 1.3), (0.0, 2.0, 0.0), (-1.0, 0.0, 0.5)])
def test_engine_matches_the_numpy_model_over_many_blocks(strengths):
    # Four whole blocks of candidates and a part, picks masked in the middle of blocks, a
    # weighting that prefers light samples and ties in the distances of integer rows.
    rng = np.random.default_rng(5)
    n = 9_000
    heavy = rng.uniform(0.1, 2.0, n).astype(np.float32)
    light = rng.uniform(0.1, 2.0, n).astype(np.float32)
    embeddings = rng.integers(-4, 5, size=(n, 3)).astype(np.float32)
    preselected = [8_999, 17, 4_500]
    sh, sl, sd = strengths
    selection = Selection()
    selection.add_weighting_strategy(heavy, sh)
    selection.add_weighting_strategy(light, sl)
    selection.add_diversifying_strategy(embeddings, sd)
    native = selection.run_selection(preselected, n, 15)
    model = reference.select([reference.Weighting(heavy, sh), reference.Weighting(light, sl),
                              reference.Diversifying(embeddings, sd)], preselected, n, 15)
    assert native == model


def test_weightings_whose_block_bounds_rule_out_little_match_the_numpy_model():
    # Three weightings whose largest potentials lie at different candidates: every block's
    # bound lies above the best score, so a step scores all of them, and the steps after it
    # score without bounds for a while, then bound again (40 picks go through that twice).
    rng = np.random.default_rng(11)
    n = 9_000
    weights = [rng.uniform(0.0, 10.0, n).astype(np.float32) for _ in range(3)]
    strengths = (1.0, 0.5, 2.0)
    selection = Selection()
    for w, s in zip(weights, strengths):
        selection.add_weighting_strategy(w, s)
    native = selection.run_selection([3], n, 40)
    model = reference.select([reference.Weighting(w, s) for w, s in zip(weights, strengths)], [3], n, 40)
    assert native == model


@pytest.mark.parametrize("seed", range(12))
def test_engine_matches_the_numpy_model(seed):
    n, weights, embeddings, classes, target, preselected, (sw, sd, sb), threshold = random_case(seed)
    n_select = min(n, 12)

    selection = Selection()
    selection.add_balancing_strategy(classes.tolist(), target.tolist(), sb)   # added out of kind order
    selection.add_weighting_strategy(weights.tolist(), sw)
    selection.add_diversifying_strategy(embeddings.tolist(), sd, threshold)
    native = selection.run_selection(preselected, n, n_select)

    model = reference.select([reference.Weighting(weights, sw),
                              reference.Diversifying(embeddings, sd, threshold),
                              reference.Balancing(classes, target, sb)], preselected, n, n_select)
    assert native == model
