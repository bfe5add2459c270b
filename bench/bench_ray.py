"""Scores over shards on a local Ray cluster against the single-machine call on the same rows.

    python bench/bench_ray.py [--rows embedding|spectrum|real] [--n 50000] [--queries 2000] [--k 10] [--shards 1 2 4 8]

For each number of shards S (equal parts of the rows, put in the object store beforehand,
as a user's shards would be), in this process:

- "ray": sorvela_ray.similarity / typicality over the S shards, wall time;
- "work": the same shard work run one shard after another in this process, without Ray
  (the native calls and the merging of neighbour lists), so ray - work / parallelism is
  what the cluster adds (task start, object transfer, gathering);
- "one machine": sorvela.Similarity / Typicality on all rows at once;
- "moved": the bytes that cross between processes: typicality's task for each pair of
  shards reads both ((S - 1) x the rows in all), its lists go to the shards' merges and the
  merges return n x k roots; similarity sends the queries to every shard and returns one
  distance and one score a key.

The shards run on the same two cores as everything else, so this measures the overhead of
the layer, not a speed-up.
"""

import argparse
import time

import numpy as np
import ray

import sorvela
import sorvela_ray
from common import header, rows_of


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def work_in_process(case, parts, queries, k):
    """The shards' work one after another, as the tasks do it."""
    if case == "similarity":
        starts = [int(s) for s in np.cumsum([0] + [len(p) for p in parts[:-1]])]
        for p, s in zip(parts, starts):
            sorvela_ray._similarity_distances(p, queries, s)
    else:
        sorvela_ray._neighbours_in_process(parts, k)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default="embedding", help="the kind of rows (bench/common.py; real: sentence embeddings)")
    parser.add_argument("--n", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--shards", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--only", choices=("typicality", "similarity"))
    args = parser.parse_args()

    rows = rows_of(args.rows, args.n + args.queries, args.dim)
    rows, queries = np.ascontiguousarray(rows[:args.n]), np.ascontiguousarray(rows[args.n:])
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    header(f"scores over shards on Ray: {args.rows} rows {rows.shape[0]} x {rows.shape[1]}, "
           f"{len(queries)} queries, K = {args.k}")
    print(f"{'case':<11} {'shards':>6} {'ray s':>8} {'work s':>8} {'one machine s':>14} {'ray / one':>9} {'moved MB':>9}")
    cases = [args.only] if args.only else ["similarity", "typicality"]
    for case in cases:
        if case == "similarity":
            single, want = timed(lambda: sorvela.Similarity(rows).calculate_similarity(queries))
        else:
            single, want = timed(lambda: sorvela.Typicality(rows).calculate_typicality(args.k))
        for s in args.shards:
            parts = np.array_split(rows, s)
            refs = [ray.put(p) for p in parts]
            # The tasks share this machine's two cores: one task at a time takes both where
            # fewer than two would run at once (one shard; typicality's two shards, whose
            # one pair task is most of the work), otherwise each takes one.
            cpus = 2 if s == 1 or (case == "typicality" and s == 2) else 1
            sorvela_ray.similarity(refs, queries[:2], cpus_per_shard=cpus)  # workers started
            if case == "similarity":
                took, got = timed(lambda: sorvela_ray.similarity(refs, queries, cpus_per_shard=cpus))
                moved = s * queries.nbytes + 8 * len(rows)
            else:
                took, got = timed(lambda: sorvela_ray.typicality(refs, args.k, cpus_per_shard=cpus))
                k = min(args.k, len(rows) - 1)
                moved = (s - 1) * rows.nbytes + 12 * len(rows) * k * s + 4 * len(rows) * k + 4 * len(rows)
            assert np.array_equal(np.asarray(got, np.float32).view(np.uint32), np.asarray(want, np.float32).view(np.uint32))
            work, _ = timed(lambda: work_in_process(case, parts, queries, args.k))
            print(f"{case:<11} {s:>6} {took:>8.2f} {work:>8.2f} {single:>14.2f} {took / single:>9.2f} {moved / 1e6:>9.1f}")
    ray.shutdown()


if __name__ == "__main__":
    main()
