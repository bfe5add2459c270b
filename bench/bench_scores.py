"""Typicality and similarity scores against faiss exact search plus numpy scoring.

    python bench/bench_scores.py [--repeats 5] [--n 20000] [--queries 5000] [--dim 256] [--k 10]
                                 [--only typicality|similarity] [--rows embedding|spectrum|real|gaussian]
                                 [--sgemm]

The large cases users hand in (long, run them rarely):

    python bench/bench_scores.py --only similarity --n 1000000 --queries 2000 --dim 256 --repeats 2
    python bench/bench_scores.py --only typicality --n 100000 --dim 768 --repeats 1 --sgemm
    python bench/bench_scores.py --only typicality --n 30000 --dim 768 --sgemm     (the short case)

Both sides run in this process, alternately, on the same seeded float32 data (embedding-like
rows by default; --rows spectrum for rows with the spread of real sentence embeddings,
--rows real for those embeddings themselves, 384 wide, --rows gaussian for independent
normal values: bench/common.py); the table
gives the best time of each over the repeats (the run least disturbed by anything else on
the machine) and the ratio sorvela / faiss (lower is better):

- typicality: `Typicality(x).calculate_typicality(K)` against `IndexFlatL2` self-search
  with k = K + 1 and the same scoring in numpy;
- similarity: `Similarity(keys).calculate_similarity(queries)` against `IndexFlatL2` over
  the queries, searched with the keys at k = 1, and the same scoring in numpy.

"compute" times the scoring call alone; "end to end" adds building the object from the
numpy array (both sides read the array's buffer). Peak memory is
what each side adds to the resident set at its highest point, measured in a child process
per side (the kernel's peak-RSS counter, reset just before the work), so native
allocations count too. The largest score difference between the two sides is printed as
a check that both compute the same thing.

With --sgemm the all-pairs product of typicality is put beside the machine's limit: the
rate of a 4096 x 4096 x 4096 sgemm in numpy on one and on all cores, measured in the same
run, against the useful rate of typicality (n^2 dim floating-point operations: every
unordered pair's product once, two operations per multiply-add). On rows near a
low-dimensional subspace (the embedding-like default) typicality screens the pairs with a
bound from a few projected coordinates and computes the exact product for only a few of
them, so the figure is the rate an all-pairs product would need to match its time, and can
pass the machine's sgemm rate.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import faiss
import numpy as np

import sorvela
from common import ROW_KINDS, machine, rows_of

F32 = np.float32


def make_data(n, queries, dim, kind="embedding"):
    """Keys (or the embeddings of typicality) and queries from one distribution."""
    both = rows_of(kind, n + queries, dim)
    return np.ascontiguousarray(both[:n]), np.ascontiguousarray(both[n:])


def sgemm_rates():
    """GFLOP/s of a 4096^3 sgemm in numpy on one thread and on every thread."""
    from threadpoolctl import threadpool_limits

    a = np.random.default_rng(1).standard_normal((4096, 4096), dtype=F32)
    flops = 2.0 * 4096**3
    rates = {}
    for threads in (1, os.cpu_count()):
        with threadpool_limits(limits=threads, user_api="blas"):
            a @ a  # warm-up
            rates[threads] = flops / min(timed(lambda: a @ a)[0] for _ in range(3)) / 1e9
    return rates


# --- the two sides -------------------------------------------------------------------


def typicality_ours(x, k, typicality=None):
    t = typicality if typicality is not None else sorvela.Typicality(x)
    return np.asarray(t.calculate_typicality(k), dtype=F32)


def typicality_faiss(x, k):
    n = len(x)
    index = faiss.IndexFlatL2(x.shape[1])
    index.add(x)
    squared, ids = index.search(x, k + 1)
    # Drop each row's own entry (or the farthest one when a duplicate pushed it out).
    own = ids == np.arange(n)[:, None]
    keep = ~own
    keep[~own.any(axis=1), -1] = False
    half = squared[keep].reshape(n, k) * F32(0.5)
    delta = np.sqrt(half)
    mean = delta.mean(dtype=F32)
    if mean != 0:
        delta = delta / mean
    return np.exp(-delta).mean(axis=1, dtype=F32)


def similarity_ours(keys, queries, similarity=None):
    s = similarity if similarity is not None else sorvela.Similarity(keys)
    return np.asarray(s.calculate_similarity(queries), dtype=F32)


def similarity_faiss(keys, queries):
    index = faiss.IndexFlatL2(queries.shape[1])
    index.add(queries)
    squared, _ = index.search(keys, 1)
    e = np.sqrt(np.maximum(squared[:, 0], F32(0)))
    mean = e.mean(dtype=F32)
    return np.exp(-e / mean) if mean != 0 else np.exp(-e)


# --- peak memory, one child process per side -----------------------------------------


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def child(case, side, n, queries, dim, k, kind):
    x, q = make_data(n, queries, dim, kind)
    work = {
        ("typicality", "sorvela"): lambda: typicality_ours(x, k),
        ("typicality", "faiss"): lambda: typicality_faiss(x, k),
        ("similarity", "sorvela"): lambda: similarity_ours(x, q),
        ("similarity", "faiss"): lambda: similarity_faiss(x, q),
    }[(case, side)]
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set size to the current one
    before = _status_kib("VmRSS")
    work()
    peak = _status_kib("VmHWM")
    print(json.dumps({"peak_mib": (peak - before) / 1024.0}))


def peak_memory(case, side, args):
    out = subprocess.run(
        [sys.executable, __file__, "--child", case, side, "--n", str(args.n), "--queries", str(args.queries),
         "--dim", str(args.dim), "--k", str(args.k), "--rows", args.rows],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])["peak_mib"]


# --- timing --------------------------------------------------------------------------


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def compare(label, ours, peer, repeats):
    ours_times, peer_times = [], []
    ours_result = peer_result = None
    timed(ours)  # warm-up: thread pools, page faults of the first run
    timed(peer)
    for _ in range(repeats):
        t, ours_result = timed(ours)
        ours_times.append(t)
        t, peer_result = timed(peer)
        peer_times.append(t)
    a, b = min(ours_times), min(peer_times)
    diff = float(np.max(np.abs(ours_result - peer_result)))
    print(f"{label:<34} {a:8.3f} s {b:8.3f} s {a / b:7.2f}   max |diff| {diff:.1e}", flush=True)
    return a


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=20000, help="embeddings (typicality) and keys (similarity)")
    parser.add_argument("--queries", type=int, default=5000, help="query embeddings (similarity)")
    parser.add_argument("--dim", type=int, default=256)
    parser.add_argument("--k", type=int, default=10, help="num_nearest_neighbors (typicality)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", choices=("typicality", "similarity"), help="run one of the two cases")
    parser.add_argument("--rows", choices=ROW_KINDS, default="embedding", help="the kind of rows (bench/common.py)")
    parser.add_argument("--gaussian", dest="rows", action="store_const", const="gaussian", help="--rows gaussian")
    parser.add_argument("--sgemm", action="store_true", help="report typicality's rate against sgemm's")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory children")
    parser.add_argument("--child", nargs=2, metavar=("CASE", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child, args.n, args.queries, args.dim, args.k, args.rows)
        return

    cases = (args.only,) if args.only else ("typicality", "similarity")
    x, q = make_data(args.n, args.queries if "similarity" in cases else 0, args.dim, args.rows)
    print(machine())
    print(f"threads: faiss {faiss.omp_get_max_threads()}, cpus {os.cpu_count()}; best of {args.repeats}; "
          f"{args.rows} rows, {x.shape[1]} wide")
    print(f"{'':<34} {'sorvela':>10} {'faiss':>10} {'ratio':>7}")
    k = args.k
    if "typicality" in cases:
        typicality = sorvela.Typicality(x)
        compute = compare(f"typicality n={args.n} d={x.shape[1]} K={k}, compute",
                          lambda: typicality_ours(x, k, typicality), lambda: typicality_faiss(x, k), args.repeats)
        del typicality
        compare("  end to end", lambda: typicality_ours(x, k), lambda: typicality_faiss(x, k), args.repeats)
        if args.sgemm:
            rates = sgemm_rates()
            useful = float(args.n) ** 2 * args.dim / compute / 1e9
            limits = ", ".join(f"{r:.0f} on {t} thread{'s' if t > 1 else ''}" for t, r in rates.items())
            print(f"  typicality products {useful:.0f} GFLOP/s useful; numpy sgemm {limits}")
    if "similarity" in cases:
        similarity = sorvela.Similarity(x)
        compare(f"similarity {args.n} x {args.queries} d={x.shape[1]}",
                lambda: similarity_ours(x, q, similarity), lambda: similarity_faiss(x, q), args.repeats)
        del similarity
        compare("  end to end", lambda: similarity_ours(x, q), lambda: similarity_faiss(x, q), args.repeats)
    if not args.no_memory:
        print("peak memory added (MiB, end to end, one child process per side)")
        for case in cases:
            ours = peak_memory(case, "sorvela", args)
            peer = peak_memory(case, "faiss", args)
            print(f"  {case:<12} sorvela {ours:7.1f}   faiss {peer:7.1f}")


if __name__ == "__main__":
    main()
