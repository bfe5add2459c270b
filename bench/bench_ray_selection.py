"""Greedy selection over shards on a local Ray cluster against one Selection on the same rows.

    python bench/bench_ray_selection.py [--rows spectrum|embedding|real] [--n 100000] [--dim 384]
                                        [--picks 200] [--shards 1 2 4 8]

A diversifying strategy and a weighting strategy over n rows; for each number of shards S
(equal parts, in the object store beforehand), in this process:

- "one": sorvela.Selection on all rows, time per pick;
- "work": the shards' rounds one shard after another in this process without Ray
  (sorvela_ray._selection._LocalShards): the shards' own work, which one machine does
  once (every shard lowers its rows' distances for every pick: its own picks through the
  screens, the other shards' picks from their rows);
- "ray": sorvela_ray.ShardedSelection, the S actors sharing this machine's two cores;
- "round": the same rounds over shards of one row each: the cost of one round of
  messages (S actor calls, the driver's choice), with almost no work in it;
- "bytes": what crosses between processes a pick: every shard's proposal with its
  sample record, and the pick's record sent to every shard.

All shards run on the same two cores, so this measures what the layer adds, not a
speed-up; the time a pick takes on S machines is about work / S + round.
"""

import argparse
import time

import numpy as np
import ray

import sorvela
import sorvela_ray
from common import header, rows_of
from sorvela_ray._selection import _LocalShards


def per_pick(fn, picks):
    t = time.perf_counter()
    out = fn()
    return (time.perf_counter() - t) / picks, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default="spectrum", help="the kind of rows (bench/common.py; real: sentence embeddings)")
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--picks", type=int, default=200)
    parser.add_argument("--shards", type=int, nargs="+", default=[1, 2, 4, 8])
    args = parser.parse_args()

    rows = np.ascontiguousarray(rows_of(args.rows, args.n, args.dim))
    weights = np.random.default_rng(1).random(len(rows)).astype(np.float32) + 1.0
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    header(f"selection over shards on Ray: {args.rows} rows {rows.shape[0]} x {rows.shape[1]}, "
           f"diversifying + weighting, {args.picks} picks")

    def add(selection, parts_of):
        selection.add_weighting_strategy(parts_of(weights), 0.5)
        selection.add_diversifying_strategy(parts_of(rows), 1.0)

    one = sorvela.Selection()
    add(one, lambda a: a)
    single, want = per_pick(lambda: one.run_selection([], len(rows), args.picks), args.picks)
    again = sorvela.Selection()  # the sequence the Ray runs make: one pick, then a second run
    add(again, lambda a: a)
    again.run_selection([], len(rows), 1)
    want_again = again.run_selection([], len(rows), args.picks + 1)[1:]
    print(f"{'shards':>6} {'one ms':>8} {'work ms':>8} {'ray ms':>8} {'round ms':>9} {'ray / one':>9} "
          f"{'bytes':>8}")
    for s in args.shards:
        sizes = [len(p) for p in np.array_split(rows, s)]
        starts = np.cumsum([0] + sizes[:-1])

        def local_add(shard, _, start, n):
            shard.add_weighting_strategy(weights[start:start + n], 0.5)
            shard.add_diversifying_strategy(rows[start:start + n], 1.0)

        local = _LocalShards(sizes, local_add)
        work, got = per_pick(lambda: local.run([], args.picks), args.picks)
        assert got == want

        cpus = 2 / s  # the actors share the two cores
        sharded = sorvela_ray.ShardedSelection(sizes, cpus_per_shard=cpus)
        refs = {id(a): [ray.put(a[b:b + n]) for b, n in zip(starts, sizes)] for a in (rows, weights)}
        add(sharded, lambda a: refs[id(a)])
        sharded.run_selection([], 1)  # the actors started, every shard's screen built
        took, got = per_pick(lambda: sharded.run_selection([], args.picks + 1)[1:], args.picks)
        assert got == want_again

        del sharded  # its actors end, their CPUs are free again
        time.sleep(1)
        tiny = sorvela_ray.ShardedSelection([1] * s, cpus_per_shard=cpus)
        tiny.add_weighting_strategy([np.ones(1, np.float32)] * s, 1.0)
        tiny.run_selection([], 1)
        round_trip, _ = per_pick(lambda: tiny.run_selection([], 200), 200)

        record = len(local.actors[0].native.sample_record(0))
        moved = s * (record + 40) + s * (record + 40)  # proposals in, the pick's record out
        print(f"{s:>6} {single * 1e3:>8.2f} {work * 1e3:>8.2f} {took * 1e3:>8.2f} {round_trip * 1e3:>9.2f} "
              f"{took / single:>9.2f} {moved:>8}")
        del tiny
        time.sleep(1)
    ray.shutdown()


if __name__ == "__main__":
    main()
