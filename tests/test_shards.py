"""The module's functions for rows held in pieces, and the sharded scores put together from
them in one process: every composition must give the classes' bits on all rows at once."""

import math

import numpy as np
import pytest

import sorvela
import sorvela_ray
from sorvela_ray import _closeness, _mean, _neighbours_in_process, _piece, _total


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def split(rows, sizes):
    assert sum(sizes) == len(rows)
    return np.split(rows, np.cumsum(sizes)[:-1])


@pytest.mark.parametrize("length", [1, 255, 256, 257, 1000, 70_000])
def test_a_sum_in_pieces_is_the_sum_of_the_whole(length):
    rng = np.random.default_rng(length)
    x = (rng.standard_normal(length) * rng.choice([1e-3, 1.0, 1e4], length)).astype(np.float32)
    whole = sorvela_ray.float_sums([x])[0]
    assert whole == pytest.approx(float(np.sum(x, dtype=np.float64)), rel=1e-4, abs=1e-2)
    for _ in range(6):
        cuts = np.sort(rng.integers(0, length + 1, rng.integers(0, 6)))
        starts = np.concatenate([[0], cuts])
        pieces = [_piece(p, int(s)) for p, s in zip(np.split(x, cuts), starts)]
        assert bits(_total(pieces)) == bits(whole)


def test_float_sums_is_the_sum_the_scores_take():
    rng = np.random.default_rng(3)
    rows = rng.random((3, 600), dtype=np.float32)
    sums = sorvela_ray.float_sums(rows)
    # The fixed order is not numpy's, but close to the exact sum.
    for s, row in zip(sums, rows):
        assert s == pytest.approx(math.fsum(row.tolist()), rel=1e-6)
    assert sorvela_ray.float_sums(np.zeros((0, 4), np.float32)) == []


def brute_distances(queries, base, own=False):
    """Half squared distances in float64 (a row's own, with own, the largest float)."""
    d = 0.5 * ((queries[:, None, :].astype(np.float64) - base[None, :, :]) ** 2).sum(-1)
    if own:
        np.fill_diagonal(d, np.finfo(np.float32).max)
    return d


def brute_nearest(queries, base, k, own=False):
    """The k nearest by (half squared distance, index), from float64 distances: the same
    rows as the exact search where no two distances are within rounding of each other."""
    return np.argsort(brute_distances(queries, base, own), axis=1, kind="stable")[:, :k]


def test_nearest_rows_between_sets_and_within_one():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((90, 12)).astype(np.float32)
    q, b = x[:30], x[30:]
    d, i = sorvela_ray.nearest_rows(q, b, 4)
    assert np.array_equal(np.reshape(i, (30, 4)), brute_nearest(q, b, 4))
    assert np.all(np.diff(np.reshape(d, (30, 4)), axis=1) >= 0)
    # A row against a copy of its own set finds itself at distance 0; within the set its own
    # entry comes last, at the largest finite distance.
    # Both ways at once: each side what the one-way search gives it.
    assert sorvela_ray.nearest_rows_both_ways(q, b, 4, 7) == (sorvela_ray.nearest_rows(q, b, 4),
                                                              sorvela_ray.nearest_rows(b, q, 7))
    d, i = sorvela_ray.nearest_rows(x, x.copy(), 1)
    assert i == list(range(90)) and d == [0.0] * 90
    d, i = sorvela_ray.nearest_rows_within(x, 90)
    i = np.reshape(i, (90, 90))
    # Every other row, nearest first: two of them lie within a float's rounding of each
    # other, where the order follows the rounded distances and then the index.
    exact = np.take_along_axis(brute_distances(x, x, own=True), i[:, :89], axis=1)
    assert np.all(np.diff(exact, axis=1) >= -1e-6 * exact[:, 1:])
    assert np.array_equal(np.sort(i[:, :89], axis=1), np.sort(brute_nearest(x, x, 89, own=True), axis=1))
    assert np.array_equal(i[:, 89], np.arange(90)) and set(np.reshape(d, (90, 90))[:, 89]) == {3.4028234663852886e38}
    assert sorvela_ray.nearest_rows(np.zeros((0, 12), np.float32), b, 2) == ([], [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda x: sorvela_ray.nearest_rows(x, x[:3], 4), "num_nearest_neighbors (4) exceeds the 3 base embeddings"),
        (lambda x: sorvela_ray.nearest_rows(x, x, 0), "num_nearest_neighbors must be positive"),
        (lambda x: sorvela_ray.nearest_rows(x[:, :2], x, 1), "query embeddings have 2 values a row, base embeddings 5"),
        (lambda x: sorvela_ray.nearest_rows_within(x[:2], 3), "num_nearest_neighbors (3) exceeds the 2 embeddings"),
        (lambda x: sorvela_ray.closeness_means(np.zeros((2, 0), np.float32), 1.0), "deltas has rows of no values"),
        (lambda x: sorvela_ray.nearest_query_distances([], x), "Empty list of key_embeddings is not supported"),
        (lambda x: sorvela_ray.nearest_query_distances(x, []), "Empty list of query_embeddings is not supported"),
    ],
)
def test_shard_functions_reject_what_they_cannot_answer(call, message):
    x = np.ones((6, 5), np.float32)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(x)


ROWS_KINDS = {
    "normal": lambda rng, n, d: rng.standard_normal((n, d)).astype(np.float32),
    # Repeated rows: distances tie and the order of equal neighbours decides the sums.
    "repeats": lambda rng, n, d: rng.integers(-1, 2, (n, d)).astype(np.float32),
}
LAYOUTS = [[300], [150, 150], [0, 1, 150, 0, 149], [257, 43], [7, 93, 200]]


def similarity_in_pieces(parts, queries):
    starts = np.cumsum([0] + [len(p) for p in parts[:-1]])
    done = [sorvela_ray._similarity_distances(p, queries, int(s)) for p, s in zip(parts, starts) if len(p)]
    mean = _mean(_total(piece for piece, _ in done), sum(len(p) for p in parts))
    return [float(v) for _, e in done for v in _closeness(e.reshape(-1, 1), mean)]


def typicality_in_pieces(parts, k):
    n = sum(len(p) for p in parts)
    k = min(k, n - 1)
    done = _neighbours_in_process(parts, k)
    mean = _mean(_total(piece for piece, _ in done), n * k)
    return [float(v) for _, roots in done for v in _closeness(roots, mean)]


@pytest.mark.parametrize("kind", sorted(ROWS_KINDS))
@pytest.mark.parametrize("sizes", LAYOUTS, ids=str)
def test_scores_put_together_from_pieces_are_the_scores_of_the_whole(kind, sizes):
    rng = np.random.default_rng(len(sizes))
    rows = ROWS_KINDS[kind](rng, 300, 9)
    queries = ROWS_KINDS[kind](rng, 40, 9)
    parts = split(rows, sizes)
    assert bits(similarity_in_pieces(parts, queries)) .tolist() == bits(
        sorvela.Similarity(rows).calculate_similarity(queries)).tolist()
    for k in (1, 10, 299, 1000):  # up to 256 neighbours summed ascending, beyond by index
        want = sorvela.Typicality(rows).calculate_typicality(k)
        assert bits(typicality_in_pieces(parts, k)).tolist() == bits(want).tolist(), k


# --- Selection in shards ------------------------------------------------------------------

import _sorvela_shards as _native  # noqa: E402
from sorvela_ray._selection import SelectionShard, _LocalShards as InProcessShards  # noqa: E402


def strategy_set(n, seed):
    """Every kind of strategy over n samples (objects: 0 to 3 a sample), and how to add each
    to a Selection on all rows and to a shard on rows start .. start + rows - 1."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 40)).astype(np.float32)
    x[5::9] = x[4]  # repeated rows: tied distances and scores
    w = rng.random(n).astype(np.float32)
    classes = rng.random((n, 3)).astype(np.float32)
    counts = rng.integers(0, 4, n)
    objects = rng.standard_normal((int(counts.sum()), 8)).astype(np.float32)
    first = np.concatenate([[0], np.cumsum(counts)])
    mapping = [list(range(first[i], first[i + 1])) for i in range(n)]
    queries = rng.standard_normal((5, 8)).astype(np.float32)
    similar = sorvela.Similarity(objects).calculate_similarity(queries)
    typical = sorvela.Typicality(objects).calculate_typicality(4)

    def whole(sel):
        sel.add_weighting_strategy(w, 1.0)
        sel.add_diversifying_strategy(x, 2.0, 0.5)
        sel.add_balancing_strategy(classes, [0.5, 0.3, 0.2], 1.5)
        sel.add_subpart_diversifying_strategy(objects, mapping, 0.5, None)
        sel.add_subpart_similarity_strategy(objects, queries, mapping, 0.7)
        sel.add_subpart_typicality_strategy(objects, mapping, 0.3, 4, 0.01)

    def part(shard, s, start, rows):
        lo, hi = first[start], first[start + rows]
        local = [[o - lo for o in m] for m in mapping[start:start + rows]]
        shard.add_weighting_strategy(w[start:start + rows], 1.0)
        shard.add_diversifying_strategy(x[start:start + rows], 2.0, 0.5)
        shard.add_balancing_strategy(classes[start:start + rows], [0.5, 0.3, 0.2], 1.5)
        shard.add_subpart_diversifying_strategy(objects[lo:hi], local, 0.5, None)
        shard.add_subpart_similarity_strategy(similar[lo:hi], local, 0.7)
        shard.add_subpart_typicality_strategy(typical[lo:hi], local, 0.3, 0.01)

    return whole, part


@pytest.mark.parametrize("sizes", [[300], [150, 150], [1, 0, 120, 179], [60, 1, 1, 200, 38]], ids=str)
def test_a_selection_in_shards_picks_what_one_selection_picks(sizes):
    whole, part = strategy_set(300, 7)
    one = sorvela.Selection()
    whole(one)
    shards = InProcessShards(sizes, part)
    # Repeated and preselected samples, a second run on the state of the first, and
    # more picks than samples (the result then repeats the lowest picked index).
    for preselected, n in (([3, 3, 200], 40), ([], 25), ([299], 1), ([0], 310)):
        assert shards.run(preselected, n) == one.run_selection(preselected, 300, n)


@pytest.mark.parametrize("threshold", [3.0, 8.0])
def test_a_stopping_condition_stops_the_shards_where_it_stops_one_selection(threshold):
    x = np.random.default_rng(2).standard_normal((200, 16)).astype(np.float32)
    one = sorvela.Selection()
    one.add_diversifying_strategy(x, 1.0, threshold)
    shards = InProcessShards([90, 110], lambda s, _, a, n: s.add_diversifying_strategy(x[a:a + n], 1.0, threshold))
    expected = one.run_selection([], 200, 200)
    assert len(expected) < 200
    assert shards.run([], 200) == expected


def test_scores_that_cannot_be_compared_fail_as_in_one_selection():
    def add(selection, *rows):
        part = weights[rows[1]:rows[1] + rows[2]] if rows else weights
        selection.add_weighting_strategy(part, float("inf"))
        selection.add_weighting_strategy(part, float("-inf"))
        # A stopping condition is asked about the candidate even where the scores are NaN.
        selection.add_diversifying_strategy([[float(w)] for w in part], 1.0, 0.5)

    weights = np.array([2.0, 2.0, 3.0], np.float32)  # inf * ln 2 - inf * ln 2 is NaN
    one = sorvela.Selection()
    add(one)
    panic = _native.PanicException
    with pytest.raises(panic, match="a score is NaN"):
        one.run_selection([], 3, 2)
    with pytest.raises(panic, match="a score is NaN"):
        InProcessShards([1, 2], add).run([], 2)
    with pytest.raises(panic, match="score vector is empty"):
        InProcessShards([0], add).run([], 1)
    # A single sample is picked without any comparison, NaN or not.
    weights = weights[:1]
    single = sorvela.Selection()
    add(single)
    assert InProcessShards([0, 1, 0], add).run([], 2) == single.run_selection([], 1, 2) == [0, 0]


def test_a_record_of_other_strategies_is_refused_and_changes_nothing():
    x = np.random.default_rng(3).standard_normal((10, 4)).astype(np.float32)
    a, b = SelectionShard(0, 5), SelectionShard(1, 5)
    a.add_diversifying_strategy(x[:5], 1.0)
    b.add_diversifying_strategy(x[5:], 1.0)
    b.add_weighting_strategy(np.ones(5, np.float32), 1.0)
    before = b.propose()
    for record in (a.sample_record(2), a.sample_record(2)[:-1], b"", b"x" * 40):
        with pytest.raises(ValueError, match="does not fit"):
            b.take_record(record)
    assert b.propose() == before
    with pytest.raises(ValueError, match="has 4 rows; the shard has 5"):
        a.add_weighting_strategy(np.ones(4, np.float32), 1.0)
    with pytest.raises(IndexError):
        a.take(5)
    with pytest.raises(ValueError, match="names object 3"):
        a.add_subpart_similarity_strategy([0.1, 0.2, 0.3], [[0], [1], [2], [3], []], 1.0)
    with pytest.raises(TypeError):
        a.take_record("not bytes")
