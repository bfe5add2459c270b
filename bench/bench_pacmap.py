"""2D layouts: sorvela.TwoDimEmbedding against the PaCMAP package from PyPI.

Both run in this process with the same settings: 2 output dimensions, the default
neighbour count (n / 2 below 14 rows), mid-near ratio 0.5, far ratio 2.0, learning rate
1.0, 100 + 100 + 250 iterations, seed 42, random initial layout, no PCA. The package's
first call compiles its kernels; that call is made on a small set before any timing.

Data sets: digits, blobs20k and blobs60k (50 wide), and embed30k and embed100k:
embedding-like rows 768 wide (bench/common.py), labelled by their cluster; real30k and
real100k: real sentence embeddings 384 wide (bench/real_embeddings.py), and spectrum30k
and spectrum100k: rows generated with their spectrum, both labelled by 20 k-means clusters.

For every data set and method: wall time, peak resident memory above the level before
the call (the kernel's high-water mark, reset before each call), the leave-one-out
10-nearest-neighbour accuracy of the layout and its trustworthiness with 10 neighbours
(scikit-learn's up to 5,000 rows; above, the same sum computed in blocks of rows, so that
100,000 rows fit in memory). Targets: at least 3 x faster than the package on the 50-wide
sets and 5 x on the embedding-like ones, there with at most its peak memory; each
quality figure at least the package's less 0.01.

The cliff case times our layout alone on 8,000 x 768 embedding-like rows (the approximate
neighbour search) over the first 7,999 of them (exact search); target at most 1.0.

    python bench/bench_pacmap.py [digits] [blobs20k] [blobs60k] [embed30k] [embed100k] [real30k] [real100k] [spectrum30k] [spectrum100k] [cliff] [--repeat N] [--seed S]

The 100k sets run one repeat per method (about five minutes in all) whatever --repeat says.
"""

import argparse
import json
import logging
import os
import sys
import time

import numpy as np

import sorvela

sys.path.insert(0, os.path.dirname(__file__))
from common import embedding_like, rows_of  # noqa: E402

SEED = 42
K = 10


# --- data -------------------------------------------------------------------------


EMBEDDING_SETS = {"embed30k": 30_000, "embed100k": 100_000}
# Real sentence embeddings (384 wide, see real_embeddings.py) and rows generated with their
# spectrum; neither has classes, so the accuracy column scores 20 k-means clusters of the rows.
CLUSTERED_SETS = {"real30k": ("real", 30_000), "real100k": ("real", 100_000),
                  "spectrum30k": ("spectrum", 30_000), "spectrum100k": ("spectrum", 100_000)}


def cluster_labels(x, clusters=20):
    from sklearn.cluster import MiniBatchKMeans

    return MiniBatchKMeans(clusters, random_state=0, n_init=3, batch_size=4096).fit_predict(x)


def dataset(name, seed=None):
    from sklearn.datasets import load_digits, make_blobs

    if name in EMBEDDING_SETS:
        extra = {} if seed is None else {"seed": seed}
        return embedding_like(EMBEDDING_SETS[name], 768, labels=True, **extra)
    if name in CLUSTERED_SETS:
        kind, n = CLUSTERED_SETS[name]
        x = rows_of(kind, n, 384, seed=seed or 0)
        return x, cluster_labels(x)
    if name == "digits":
        d = load_digits()
        return d.data.astype(np.float32), d.target
    n = {"blobs20k": 20_000, "blobs60k": 60_000}[name]
    x, y = make_blobs(n_samples=n, n_features=50, centers=20, cluster_std=4.0, random_state=0)
    return x.astype(np.float32), y


# --- measuring ----------------------------------------------------------------------


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def _return_free_memory():
    """Hands memory freed by earlier runs back to the system, so that the resident size
    before a call is what is live and its peak is not hidden by reused free memory."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def measured(fn):
    """Runs fn(); returns (result, seconds, peak MiB above the resident size before)."""
    _return_free_memory()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the resident high-water mark
    except OSError:
        pass
    before = _status_kib("VmRSS:")
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    peak = _status_kib("VmHWM:")
    return result, seconds, max(0, peak - before) / 1024


def knn_accuracy(points, labels, k=K):
    """Majority label of the k nearest other points, ties to the label met first."""
    from sklearn.neighbors import NearestNeighbors

    _, found = NearestNeighbors(n_neighbors=k + 1).fit(points).kneighbors(points)
    rows = np.arange(len(points))
    # Drop each point itself, wherever duplicates put it.
    keep = found != rows[:, None]
    near = np.array([f[m][:k] for f, m in zip(found, keep)])
    lab = labels[near]
    votes = (lab[:, :, None] == lab[:, None, :]).sum(axis=2)
    predicted = lab[rows, votes.argmax(axis=1)]
    return float((predicted == labels).mean())


def trustworthiness(x, points, k=K, block=128):
    """scikit-learn's trustworthiness without its n x n matrices: the rank of each layout
    neighbour j of i among all rows by distance from i is 1 + the number of rows closer
    than j (self excluded)."""
    from sklearn.neighbors import NearestNeighbors

    n = len(x)
    layout_nb = NearestNeighbors(n_neighbors=k).fit(points).kneighbors(return_distance=False)
    x64 = x.astype(np.float64)
    sq = np.einsum("ij,ij->i", x64, x64)
    total = 0.0
    for start in range(0, n, block):
        stop = min(n, start + block)
        rows = np.arange(start, stop)
        dist = sq[rows, None] - 2.0 * (x64[rows] @ x64.T) + sq[None, :]
        dist[np.arange(len(rows)), rows] = np.inf
        thresholds = np.take_along_axis(dist, layout_nb[rows], axis=1)
        ranks = 1 + (dist[:, None, :] < thresholds[:, :, None]).sum(axis=2)
        excess = ranks - k
        total += excess[excess > 0].sum()
    return float(1.0 - total * (2.0 / (n * k * (2.0 * n - 3.0 * k - 1.0))))


# --- the two methods ------------------------------------------------------------------


def run_sorvela(x):
    return np.asarray(sorvela.TwoDimEmbedding(x).calculate_2d_embedding(), dtype=np.float32)


def package_reducer(n):
    import pacmap

    return pacmap.PaCMAP(
        n_components=2,
        n_neighbors=n // 2 if n < 14 else None,
        MN_ratio=0.5,
        FP_ratio=2.0,
        lr=1.0,
        num_iters=(100, 100, 250),
        random_state=SEED,
        apply_pca=False,
    )


def run_package(x):
    return package_reducer(len(x)).fit_transform(x.copy(), init="random").astype(np.float32)


def warm_up_package():
    x = np.random.default_rng(0).random((500, 10), dtype=np.float32)
    run_package(x)


def cliff(repeat, failures):
    """Our layout on 8,000 embedding-like rows over the first 7,999 of them."""
    x = embedding_like(8000, 768)
    best = {}
    for _ in range(max(repeat, 3)):
        for n in (7999, 8000):
            rows = np.ascontiguousarray(x[:n])
            start = time.perf_counter()
            run_sorvela(rows)
            best[n] = min(best.get(n, float("inf")), time.perf_counter() - start)
    ratio = best[8000] / best[7999]
    print(f"    cliff 7,999 x 768: {best[7999]:.3f} s (exact search), 8,000 x 768: {best[8000]:.3f} s "
          f"(approximate), ratio {ratio:.3f} (target <= 1.0)")
    if ratio > 1.0:
        failures.append(f"cliff: 8,000 rows take {ratio:.2f} x the time of 7,999")
    return {"seconds_7999": best[7999], "seconds_8000": best[8000], "ratio": ratio}


# --- main -----------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("datasets", nargs="*",
                        default=["digits", "blobs20k", "blobs60k", "embed30k", "embed100k", "cliff"])
    parser.add_argument("--repeat", type=int, default=2, help="timed runs per method; the fastest is kept")
    parser.add_argument("--seed", type=int, default=None,
                        help="data seed of the embedding-like sets (default: the generator's own)")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results", "pacmap.json"))
    args = parser.parse_args()

    logging.disable(logging.WARNING)  # the package warns about its seed and PCA settings
    warm_up_package()
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(default)')}, cores {os.cpu_count()}, "
          f"load average {os.getloadavg()[0]:.2f}")
    header = f"{'data':>9} {'method':>8} {'time s':>8} {'peak MiB':>9} {'10-NN acc':>9} {'trust':>7}"
    print(header)
    report = {}
    failures = []
    for name in args.datasets:
        if name == "cliff":
            report[name] = cliff(args.repeat, failures)
            continue
        x, labels = dataset(name, args.seed)
        rows = {}
        methods = (("sorvela", run_sorvela), ("pacmap", run_package))
        # Repeats alternate between the methods, so that a busy spell on a shared machine
        # does not fall on one method alone; the fastest run of each is kept.
        best = {}
        for _ in range(1 if name.endswith("100k") else args.repeat):
            for method, fn in methods:
                points, seconds, peak = measured(lambda: fn(x))
                if method not in best or seconds < best[method][1]:
                    best[method] = (points, seconds, peak)
        for method, _ in methods:
            points, seconds, peak = best[method]
            if not np.isfinite(points).all():
                failures.append(f"{name}: {method} layout is not finite")
            acc = knn_accuracy(points, labels)
            trust = trustworthiness(x, points)
            if len(x) <= 5000:
                # scikit-learn's own, whose ranks break distance ties (common in digits'
                # integer features) its own way; the blocked count must agree closely.
                from sklearn.manifold import trustworthiness as sk_trust

                reference = sk_trust(x, points, n_neighbors=K)
                assert abs(reference - trust) < 1e-4, (reference, trust)
                trust = reference
            rows[method] = {"seconds": seconds, "peak_mib": peak, "knn_accuracy": acc, "trustworthiness": trust}
            print(f"{name:>9} {method:>8} {seconds:8.3f} {peak:9.1f} {acc:9.4f} {trust:7.4f}", flush=True)
        ours, theirs = rows["sorvela"], rows["pacmap"]
        speedup = theirs["seconds"] / ours["seconds"]
        d_acc = ours["knn_accuracy"] - theirs["knn_accuracy"]
        d_trust = ours["trustworthiness"] - theirs["trustworthiness"]
        print(f"{name:>9} speed-up {speedup:.2f} x (ratio {1 / speedup:.3f}), accuracy {d_acc:+.4f}, "
              f"trustworthiness {d_trust:+.4f}, peak memory {ours['peak_mib']:.0f} / {theirs['peak_mib']:.0f} MiB")
        large = name in EMBEDDING_SETS or name in CLUSTERED_SETS
        wanted = 5.0 if large else 3.0
        if speedup < wanted:
            failures.append(f"{name}: speed-up {speedup:.2f} x is below {wanted:.0f} x")
        if large and ours["peak_mib"] > theirs["peak_mib"]:
            failures.append(f"{name}: peak memory above the package's")
        if d_acc < -0.01 or d_trust < -0.01:
            failures.append(f"{name}: quality more than 0.01 below the package")
        report[name] = {"shape": list(x.shape), **rows, "speedup": speedup}

    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(report, f, indent=2)
    print(f"load average {os.getloadavg()[0]:.2f} at the end")
    # Misses are reported, not raised: the other benchmarks still run after this one.
    for failure in failures:
        print("MISSED:", failure)
    if not failures:
        print("targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
