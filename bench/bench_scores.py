"""Typicality and similarity scores against faiss exact search plus numpy scoring.

    python bench/bench_scores.py [--repeats 5] [--n 20000] [--queries 5000] [--dim 256] [--k 10]

Both sides run in this process, alternately, on the same seeded float32 data; the table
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

F32 = np.float32


def make_data(n, queries, dim):
    rng = np.random.default_rng(20240611)
    x = rng.standard_normal((n, dim), dtype=F32)
    q = rng.standard_normal((queries, dim), dtype=F32)
    return x, q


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


def child(case, side, n, queries, dim, k):
    x, q = make_data(n, queries, dim)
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
         "--dim", str(args.dim), "--k", str(args.k)],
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
    print(f"{label:<34} {a:8.3f} s {b:8.3f} s {a / b:7.2f}   max |diff| {diff:.1e}")
    return a / b


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=20000, help="embeddings (typicality) and keys (similarity)")
    parser.add_argument("--queries", type=int, default=5000, help="query embeddings (similarity)")
    parser.add_argument("--dim", type=int, default=256)
    parser.add_argument("--k", type=int, default=10, help="num_nearest_neighbors (typicality)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory children")
    parser.add_argument("--child", nargs=2, metavar=("CASE", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child, args.n, args.queries, args.dim, args.k)
        return

    x, q = make_data(args.n, args.queries, args.dim)
    print(f"threads: faiss {faiss.omp_get_max_threads()}, cpus {os.cpu_count()}; best of {args.repeats}")
    print(f"{'':<34} {'sorvela':>10} {'faiss':>10} {'ratio':>7}")
    typicality = sorvela.Typicality(x)
    similarity = sorvela.Similarity(x)
    k = args.k
    compare(f"typicality n={args.n} d={args.dim} K={k}, compute",
            lambda: typicality_ours(x, k, typicality), lambda: typicality_faiss(x, k), args.repeats)
    compare("  end to end", lambda: typicality_ours(x, k), lambda: typicality_faiss(x, k), args.repeats)
    compare(f"similarity {args.n} x {args.queries} d={args.dim}",
            lambda: similarity_ours(x, q, similarity), lambda: similarity_faiss(x, q), args.repeats)
    compare("  end to end", lambda: similarity_ours(x, q), lambda: similarity_faiss(x, q), args.repeats)
    if not args.no_memory:
        print("peak memory added (MiB, end to end, one child process per side)")
        for case in ("typicality", "similarity"):
            ours = peak_memory(case, "sorvela", args)
            peer = peak_memory(case, "faiss", args)
            print(f"  {case:<12} sorvela {ours:7.1f}   faiss {peer:7.1f}")


if __name__ == "__main__":
    main()
