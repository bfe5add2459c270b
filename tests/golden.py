"""The results of every public method on fixed inputs, as hashes.

The inputs are made from integers with integer and element-wise float arithmetic only (no
BLAS, no sums whose order a library chooses), so they are the same bytes on every
machine; each case is sized to take the path its name gives. Every result must then be
the same bits on every machine, instruction-set level, OpenBLAS kernel, compiler and
C library: test_golden.py runs this file under each and compares with golden_hashes.json.

    python tests/golden.py            prints {case: hash} as JSON
    python tests/golden.py --write    rewrites golden_hashes.json (after a deliberate change)
"""

import hashlib
import json
import pathlib
import sys

import numpy as np

import sorvela

HASHES = pathlib.Path(__file__).with_name("golden_hashes.json")
U64 = np.uint64


def integers(seed, count):
    """count 64-bit values of the splitmix64 sequence started at seed (numpy's uint64
    arithmetic wraps like C's)."""
    with np.errstate(over="ignore"):
        z = (np.arange(1, count + 1, dtype=U64) * U64(0x9E3779B97F4A7C15)) + U64(seed)
        z = (z ^ (z >> U64(30))) * U64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> U64(27))) * U64(0x94D049BB133111EB)
        return z ^ (z >> U64(31))


def uniform(seed, shape):
    """Floats in [-1, 1) with 24 bits each, exactly representable."""
    bits = (integers(seed, int(np.prod(shape))) >> U64(40)).astype(np.int64)
    return ((bits - 2**23).astype(np.float64) / 2**23).reshape(shape)


def low_rank(seed, n, dim, rank, noise=1e-3, clusters=0):
    """Rows near a rank-dimensional subspace (optionally around cluster centres), each
    product of two 24-bit values exact in float64, rounded once to float32."""
    coefficients = uniform(seed, (n, rank))
    if clusters:
        centres = uniform(seed + 1, (clusters, rank)) * 4.0
        which = (integers(seed + 2, n) % U64(clusters)).astype(np.int64)
        coefficients = coefficients * 0.25 + centres[which]
    basis = uniform(seed + 3, (rank, dim))
    x = uniform(seed + 4, (n, dim)) * noise
    for r in range(rank):
        x = x + coefficients[:, r:r + 1] * basis[r]
    return x.astype(np.float32)


def near_ties(seed, n, dim):
    """Rows on the coordinate axes with small values elsewhere: their distances nearly
    tie, so the picks follow the rounding of every product."""
    x = uniform(seed, (n, dim)) * 2**-12
    x[np.arange(n), np.arange(n) % dim] += 1.0
    return x.astype(np.float32)


def full_rank(seed, n, dim):
    return uniform(seed, (n, dim)).astype(np.float32)


def digest(values, dtype):
    return hashlib.sha256(np.asarray(values, dtype=dtype).tobytes()).hexdigest()[:16]


def picks(selection, n, count, preselected=()):
    return digest(selection.run_selection(list(preselected), n, count), np.int64)


def selection_weighting_balancing():
    # Rows that differ from one distribution in their last bits: the picks follow the
    # rounding of every potential.
    n = 3000
    weights = (uniform(11, (n,)) * 2**-20 + 1.5).astype(np.float32)
    classes = (np.abs(uniform(12, (1, 12))) + uniform(14, (n, 12)) * 2**-21).astype(np.float32)
    target = np.abs(uniform(13, (12,))).astype(np.float32)
    s = sorvela.Selection()
    s.add_weighting_strategy(weights, 0.5)
    s.add_balancing_strategy(classes, target, 2.0)
    return picks(s, n, 60, [5, 17])


def diversifying(rows, count, minimum_distance=None):
    s = sorvela.Selection()
    s.add_diversifying_strategy(rows, 1.0, minimum_distance)
    first = s.run_selection([], len(rows), count // 2)
    second = s.run_selection(first[:3], len(rows), count)  # state carried over
    return digest(first + second, np.int64)


def diversifying_in_shards(rows, count, sizes):
    """diversifying(rows, count) in shards: the same picks, so the same hash."""
    from sorvela_ray._selection import _LocalShards

    shards = _LocalShards(sizes, lambda shard, _, start, n: shard.add_diversifying_strategy(rows[start:start + n], 1.0))
    first = shards.run([], count // 2)
    return digest(first + shards.run(first[:3], count), np.int64)


def similarity(keys, queries):
    return digest(sorvela.Similarity(keys).calculate_similarity(queries), np.float64)


def typicality(rows, k):
    return digest(sorvela.Typicality(rows).calculate_typicality(k), np.float64)


def layout(rows):
    return digest(sorvela.TwoDimEmbedding(rows).calculate_2d_embedding(), np.float64)


def subparts():
    objects = low_rank(61, 900, 24, 5, clusters=6)
    queries = low_rank(62, 40, 24, 5, clusters=6)
    mapping = [[(i * 7 + j) % 900 for j in range(i % 4)] for i in range(300)]
    out = {}
    for name, add in [
        ("similarity", lambda s: s.add_subpart_similarity_strategy(objects, queries, mapping, 1.0)),
        ("typicality", lambda s: s.add_subpart_typicality_strategy(objects, mapping, 1.0, 6, 0.05)),
        ("diversifying", lambda s: s.add_subpart_diversifying_strategy(objects, mapping, 1.0, 0.01)),
    ]:
        s = sorvela.Selection()
        add(s)
        s.add_weighting_strategy((uniform(63, (300,)) + 2.0).astype(np.float32), 0.1)
        out[f"subpart {name}"] = picks(s, 300, 40)
    return out


def cases():
    """Yields (case, hash); the case names the method and the path it takes."""
    yield "selection: weighting and balancing", selection_weighting_balancing()
    yield "diversifying: exact rows (16 wide)", diversifying(low_rank(21, 3000, 16, 4, clusters=5), 40)
    yield "diversifying: near ties, 8-bit screen (3,000 x 40)", diversifying(near_ties(24, 3000, 40), 50)
    yield "diversifying: 8-bit screen (5,000 x 48)", diversifying(full_rank(22, 5000, 48), 40)
    yield ("diversifying in shards of 1,000, 0, 2,999 and 1,001 rows: the hash of the 8-bit screen's",
           diversifying_in_shards(full_rank(22, 5000, 48), 40, [1000, 0, 2999, 1001]))
    yield ("diversifying: projection screen (33,000 x 64, rank 6)",
           diversifying(low_rank(23, 33000, 64, 6, clusters=8), 60, 0.05))
    keys = low_rank(31, 6000, 40, 8, clusters=10)
    queries = low_rank(32, 700, 40, 8, clusters=10)
    queries[:700:70] = keys[::600]  # keys on queries: scores of exactly 1
    yield "similarity: integer screen with VNNI, fused products otherwise (6,000 x 700 x 40)", similarity(keys, queries)
    yield "similarity: one query (200 x 3)", similarity(full_rank(33, 200, 3), full_rank(34, 1, 3))
    yield "typicality: screened (9,000 x 64, rank 8, K = 10)", typicality(low_rank(41, 9000, 64, 8, clusters=12), 10)
    yield "typicality: blocked products (2,500 x 24, K = 7)", typicality(full_rank(42, 2500, 24), 7)
    yield "typicality: byte screen, rows as they are (6,000 x 96, K = 10)", typicality(full_rank(45, 6000, 96), 10)
    yield ("typicality: byte screen in the rows' leading directions (6,000 x 128, rank 24, K = 10)",
           typicality(low_rank(44, 6000, 128, 24, noise=0.5), 10))
    yield "typicality: many neighbours in two passes (600 x 12, K = 300)", typicality(full_rank(43, 600, 12), 300)
    yield from subparts().items()
    yield "layout: exact neighbours (7,999 x 12)", layout(low_rank(51, 7999, 12, 5, clusters=9))
    yield "layout: approximate neighbours (9,000 x 12)", layout(low_rank(52, 9000, 12, 5, clusters=9))


def main():
    got = dict(cases())
    if sys.argv[1:] == ["--write"]:
        HASHES.write_text(json.dumps(got, indent=1) + "\n")
    else:
        print(json.dumps(got))


if __name__ == "__main__":
    main()
