"""Converting a numpy matrix argument, against copying the array in numpy.

    python bench/bench_conversion.py [--rows 100000] [--dim 512] [--repeats 7]

A float32 array of rows x dim goes in as a matrix argument; the peer is
`numpy.array(x, copy=True)`, the least any conversion that keeps a private copy can cost.
Both run in this process, alternately; each figure is the best of the repeats.

- `Similarity(x)`: the constructor only stores the keys, so this is the conversion alone;
- `Typicality(x)`: the conversion plus the half squared norms of every row (on the pool);
- `Similarity(x64)`: a float64 array, rounded to float32 while it is copied;
- `Similarity(x.tolist())`: the same numbers as a list of lists of Python floats, one run
  (building the list is not timed);
- index lists of 100,000 samples with 1 to 5 objects each, as a list of lists and as a
  list of int64 arrays, through `add_subpart_diversifying_strategy`, against flattening
  them in numpy (`numpy.fromiter` over the chained lists, `numpy.concatenate` of the arrays).
"""

import argparse
import gc
import itertools
import time

import numpy as np

import sorvela
from common import header, report


def once(fn):
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def alternate(repeats, **sides):
    """Best wall time of each side, the sides run in turn `repeats` times."""
    best = dict.fromkeys(sides, float("inf"))
    for _ in range(repeats):
        for name, fn in sides.items():
            gc.collect()
            start = time.perf_counter()
            result = fn()
            best[name] = min(best[name], time.perf_counter() - start)
            del result
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    header(f"matrix conversion: {args.rows} x {args.dim}")
    rng = np.random.default_rng(20240611)
    x = rng.standard_normal((args.rows, args.dim), dtype=np.float32)
    x64 = x.astype(np.float64) * (1.0 + 1e-9)  # values that do not fit float32 exactly

    best = alternate(
        args.repeats,
        copy=lambda: np.array(x, copy=True),
        copy64=lambda: np.array(x64, copy=True),
        similarity=lambda: sorvela.Similarity(x),
        typicality=lambda: sorvela.Typicality(x),
        similarity64=lambda: sorvela.Similarity(x64),
    )
    report("Typicality(x) float32", best["typicality"], best["copy"], "numpy copy", target=1.5)
    report("Similarity(x) float32, conversion alone", best["similarity"], best["copy"], "numpy copy", target=1.5)
    report("Similarity(x64) float64", best["similarity64"], best["copy64"], "numpy copy of x64")

    rows = x.tolist()
    report("Similarity(x.tolist()) list of lists, one run", once(lambda: sorvela.Similarity(rows)), best["copy"],
           "numpy copy")
    del rows

    objects = rng.standard_normal((1000, 8), dtype=np.float32)
    arrays = [rng.integers(0, len(objects), rng.integers(1, 6)) for _ in range(100_000)]
    lists = [a.tolist() for a in arrays]

    def subparts(samples):
        return lambda: sorvela.Selection().add_subpart_diversifying_strategy(objects, samples, 1.0)

    best = alternate(
        args.repeats,
        lists=subparts(lists),
        fromiter=lambda: np.fromiter(itertools.chain.from_iterable(lists), dtype=np.uint64),
        arrays=subparts(arrays),
        concatenate=lambda: np.concatenate(arrays),
    )
    report("index lists, 100k ragged lists", best["lists"], best["fromiter"], "numpy fromiter")
    report("index lists, 100k ragged arrays", best["arrays"], best["concatenate"], "numpy concatenate")


if __name__ == "__main__":
    main()
