import math

import numpy as np
import pytest

import reference
import sorvela

F32 = np.float32


def reference_similarity(keys, queries):
    """Nearest-query distances evaluated in float64 (reference.py), normalised by their
    mean in float32."""
    with np.errstate(all="ignore"):
        m = reference.half_squared_distances(keys, queries).min(axis=1)
        e = np.sqrt(m + m)
        mean = e.sum(dtype=F32) / F32(len(e))
        return np.exp(-e / mean) if mean != 0 else np.exp(-e)


@pytest.mark.parametrize(
    "keys, queries, expected",
    [
        ([[1, 2, 3]], [[1, 2, 3]], [1.0]),
        ([[1], [3]], [[0]], [0.60653066, 0.22313017]),
        ([[1], [2], [3]], [[0]], [math.exp(-0.5), math.exp(-1), math.exp(-1.5)]),  # the mean key scores 1/e
        ([[2, 1], [0, 5], [2, 1]], [[0, 5], [9, 9], [2, 1]], [1.0, 1.0, 1.0]),  # every key on a query
        ([[float("nan"), 1.0], [1.0, 1.0], [3.0, 1.0]], [[0.0, 1.0]], [1.0, math.exp(-0.75), math.exp(-2.25)]),  # e = 0, 1, 3: mean 4/3
        ([[1.5e19], [0.0]], [[-1.5e19]], [math.nan, 1.0]),  # an infinite distance makes the mean infinite
    ],
)
def test_known_scores(keys, queries, expected):
    got = sorvela.Similarity(keys).calculate_similarity(queries)
    assert got == pytest.approx(expected, rel=1e-6, nan_ok=True)


def test_random_embeddings_match_pairwise_reference():
    rng = np.random.default_rng(8)
    keys = rng.standard_normal((700, 20)).astype(F32)
    queries = rng.standard_normal((90, 20)).astype(F32)
    keys[:5] = queries[:5]
    got = sorvela.Similarity(keys).calculate_similarity(queries)
    assert got == pytest.approx(reference_similarity(keys, queries), rel=1e-5, abs=1e-6)


def test_reordered_or_repeated_queries_give_the_same_scores():
    rng = np.random.default_rng(2)
    keys = rng.integers(-4, 5, (200, 6)).tolist()
    queries = rng.integers(-4, 5, (60, 6)).tolist()
    s = sorvela.Similarity(keys)
    first = s.calculate_similarity(queries)
    assert s.calculate_similarity(queries[::-1]) == first
    assert s.calculate_similarity(queries + queries[:7]) == first
    assert s.calculate_similarity(queries) == first


def test_scores_do_not_depend_on_thread_count(same_output_with_one_and_two_threads):
    script = (
        "import numpy as np, sorvela\n"
        "rng = np.random.default_rng(3)\n"
        "keys, queries = rng.standard_normal((1500, 40)), rng.standard_normal((1100, 40))\n"
        "print(sorvela.Similarity(keys).calculate_similarity(queries))\n"
    )
    same_output_with_one_and_two_threads(script)


@pytest.mark.parametrize("which", ["key_embeddings", "query_embeddings"])
def test_empty_lists_raise_value_error(which):
    with pytest.raises(ValueError, match=f"^Empty list of {which} is not supported$"):
        sorvela.Similarity([] if which == "key_embeddings" else [[1.0]]).calculate_similarity([])


@pytest.mark.parametrize("position", [0, 2, 4])
def test_a_key_of_the_wrong_length_fails_the_whole_call(panic_exception, position):
    keys = [[1.0, 2.0]] * 5
    keys[position] = [1.0, 2.0, 3.0]
    s = sorvela.Similarity(keys)
    for _ in range(2):  # the object stays usable and unchanged after the panic
        with pytest.raises(panic_exception, match="not compatible"):
            s.calculate_similarity([[0.0, 0.0]])


def test_queries_of_unequal_length_panic(panic_exception):
    with pytest.raises(panic_exception, match="IncompatibleShape"):
        sorvela.Similarity([[1.0]]).calculate_similarity([[1.0], [1.0, 2.0]])


# --- what the two score classes share ---------------------------------------------------

SCORE_CLASSES = [
    (sorvela.Typicality, "embeddings", "typicality", "calculate_typicality", "num_nearest_neighbors",
     "Calculate typicality for each embedding."),
    (sorvela.Similarity, "key_embeddings", "similarity", "calculate_similarity", "query_embeddings",
     "Calculates a similarity score for each key embedding based on its nearest neighbor in the\n"
     "query embeddings."),
]


@pytest.mark.parametrize("cls, arg, what, method, param, summary", SCORE_CLASSES)
def test_docstrings(cls, arg, what, method, param, summary):
    name = cls.__name__
    assert cls.__text_signature__ == f"({arg})"
    assert cls.__doc__ == (
        f"Python wrapper for the {name} class.\n\n"
        f"This class is the Python interface to the native implementation of the {what} calculation."
    )
    bound = getattr(cls, method)
    assert bound.__text_signature__ == f"($self, {param})"
    assert bound.__doc__.startswith(summary + "\n\n# Arguments\n* `" + param + "` - ")
    assert "\n\n# Returns\n" in bound.__doc__


def test_score_calls_borrow_shared():
    # A conversion that calls back into the same object while the outer call holds it.
    t = sorvela.Typicality([[0.0], [1.0], [3.0]])
    s = sorvela.Similarity([[1.0], [3.0]])

    class ReentrantCount:
        def __index__(self):
            return len(t.calculate_typicality(1))

    class ReentrantFloat:
        def __float__(self):
            return s.calculate_similarity([[0.0]])[0] * 0.0

    assert t.calculate_typicality(ReentrantCount()) == pytest.approx([0.41483042, 0.48720506, 0.29550481], rel=1e-6)
    assert s.calculate_similarity([[ReentrantFloat()]]) == pytest.approx([0.60653066, 0.22313017], rel=1e-6)


@pytest.mark.parametrize("width", [1, 2, 3, 7, 16, 31, 64, 100, 257, 768, 2000])
@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e3])
def test_a_key_equal_to_a_query_scores_exactly_one(width, scale):
    # A copy's product and both half norms come from one fixed-order sum, so its distance
    # is exactly 0 whatever the rounding of the other products.
    rng = np.random.default_rng(width)
    queries = (scale * rng.standard_normal((40, width))).astype(F32)
    keys = (scale * rng.standard_normal((60, width))).astype(F32)
    copied = [0, 13, 59]
    keys[copied] = queries[[3, 39, 3]]
    scores = sorvela.Similarity(keys).calculate_similarity(queries)
    assert [scores[i] for i in copied] == [1.0, 1.0, 1.0]
