"""Shared helpers for the benchmarks: timing and reporting against a peer run in the
same process. The machines are shared and noisy, so only ratios are compared.

To take an AVX2-only processor's part on one with AVX-512, cap both sides before the
process starts: SORVELA_MAX_ISA=avx2 (our kernels), OPENBLAS_CORETYPE=Haswell (the
OpenBLAS of numpy, faiss and ours) and FAISS_OPT_LEVEL=avx2 (faiss's own kernels)."""

import gc
import os
import platform
import time


def best_of(fn, repeat=1):
    """Smallest wall time of `repeat` calls to fn (and the last result)."""
    best, result = float("inf"), None
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def header(title):
    print(f"## {title}")
    print(machine())
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")


def machine():
    """The processor and the caps in force, for the line every figure is reported with."""
    model = platform.processor() or "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    caps = ", ".join(f"{k}={os.environ[k]}" for k in ("SORVELA_MAX_ISA", "OPENBLAS_CORETYPE", "FAISS_OPT_LEVEL")
                     if k in os.environ)
    return model + (f" ({caps})" if caps else " (no caps)")


def report(name, ours, peer, peer_name, target=None):
    ratio = ours / peer
    verdict = "" if target is None else (" (target <= %.2f: %s)" % (target, "met" if ratio <= target else "MISSED"))
    print(f"{name}: sorvela {ours:.3f} s, {peer_name} {peer:.3f} s, ratio {ratio:.3f}{verdict}")
    return ratio


def embedding_like(n, dim, clusters=50, intrinsic=16, noise=0.05, seed=20261216, labels=False):
    """Rows that look like model embeddings: `clusters` centres on a random
    `intrinsic`-dimensional subspace of R^dim, each cluster spread along its own few
    directions of that subspace, a little isotropic noise, every row scaled to unit length.
    Built in blocks so the float32 result is the only large allocation. With labels=True
    also returns each row's cluster."""
    import numpy as np

    rng = np.random.default_rng(seed)
    basis = np.linalg.qr(rng.standard_normal((dim, intrinsic)))[0].T.astype(np.float32)  # intrinsic x dim
    centres = rng.standard_normal((clusters, intrinsic)).astype(np.float32)
    spreads = (rng.standard_normal((clusters, intrinsic, intrinsic)) * 0.35).astype(np.float32)
    label = rng.integers(0, clusters, size=n)
    out = np.empty((n, dim), dtype=np.float32)
    block = 65536
    for start in range(0, n, block):
        lab = label[start:start + block]
        z = rng.standard_normal((lab.size, intrinsic)).astype(np.float32)
        local = centres[lab] + np.einsum("ni,nij->nj", z, spreads[lab])
        rows = local @ basis
        rows += noise * rng.standard_normal(rows.shape, dtype=np.float32) / np.sqrt(dim, dtype=np.float32)
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        out[start:start + block] = rows
    return (out, label) if labels else out


# The covariance spectrum of real sentence embeddings: all-MiniLM-L6-v2 over 211,652 Debian
# package-description sentences (bench/real_embeddings.py). Their centred covariance has
# eigenvalues close to a power law in the rank i, lambda_i ~ i^-EXPONENT, that falls faster
# over the last third of the width, which the factor (1 - i/(d + 1))^TAPER follows.
# `python bench/real_embeddings.py --fit` fitted both to the cumulative share of variance
# over every rank (0.4827 and 1.2260, largest error 0.011), then refined them so that
# spectrum_like's own rows, made unit length, hold the real shares in their top 16, 64, 128
# and 256 directions at 384 wide (errors -0.001, 0.000, +0.003, -0.005 at 50,000 rows).
# MEAN_NORM is the length of the real set's mean row. Random pairs then lie at a median
# cosine distance of 0.89 (real 0.90). Without clusters a row's nearest neighbour among
# 211,652 lies at a median 0.56 (real 0.22); clusters=1000, cluster_share=0.65 brings it to
# 0.23 with the same spectrum, though with a narrower spread (quartiles 0.21 and 0.25
# against the real 0.13 and 0.32).
SPECTRUM_EXPONENT = 0.4973
SPECTRUM_TAPER = 1.1955
SPECTRUM_MEAN_NORM = 0.3291


def spectrum_like(n, dim, clusters=0, cluster_share=0.5, seed=20261217, labels=False,
                  exponent=None, taper=None, mean_norm=None):
    """Unit rows whose covariance spectrum follows that of real sentence embeddings (the
    SPECTRUM_* constants above): Gaussian, with variance proportional to
    i^-exponent (1 - i/(dim + 1))^taper along the i-th direction of a random rotation of
    R^dim, around a mean row of length mean_norm, then scaled to unit length. At dim other
    than 384 the same law runs over dim directions. With clusters > 1, `cluster_share` of
    the variance of the top clusters - 1 directions lies between `clusters` Gaussian
    clusters and the rest within them (so the spectrum stays the same). Float32, built in
    blocks so that the result is the only large allocation (1,000,000 x 768 is 3 GB). With
    labels=True also returns each row's cluster (zeros without clusters)."""
    import numpy as np

    exponent = SPECTRUM_EXPONENT if exponent is None else exponent
    taper = SPECTRUM_TAPER if taper is None else taper
    mean_norm = SPECTRUM_MEAN_NORM if mean_norm is None else mean_norm
    rng = np.random.default_rng(seed)
    rank = np.arange(1, dim + 1)
    variances = rank ** -float(exponent) * (1 - rank / (dim + 1)) ** float(taper)
    variances *= (1 - mean_norm ** 2) / variances.sum()  # unit rows on average before scaling
    rotation = np.linalg.qr(rng.standard_normal((dim, dim)))[0]
    mix = (np.sqrt(variances)[:, None] * rotation).astype(np.float32)  # z @ mix has the spectrum
    mean = rng.standard_normal(dim)
    mean = (mean_norm / np.linalg.norm(mean) * mean).astype(np.float32)
    # Clusters: centres spread along the top `spread` directions (the ones the spectrum puts
    # most variance on), with exactly `cluster_share` of the unit variance of each of them,
    # and the spread within a cluster cut to match, so every direction keeps its variance.
    label = rng.integers(0, clusters, size=n) if clusters > 1 else np.zeros(n, dtype=np.int64)
    spread = min(clusters - 1, dim) if clusters > 1 else 0
    within = np.ones(dim, dtype=np.float32)
    centres = np.zeros((max(clusters, 1), dim), dtype=np.float32)
    if spread:
        design = rng.standard_normal((clusters, spread))
        design -= design.mean(axis=0)
        centres[:, :spread] = np.linalg.qr(design)[0] * np.sqrt(cluster_share * clusters)
        within[:spread] = np.sqrt(1 - cluster_share)
    out = np.empty((n, dim), dtype=np.float32)
    block = 32768
    for start in range(0, n, block):
        z = rng.standard_normal((min(block, n - start), dim), dtype=np.float32)
        z *= within
        if spread:
            z += centres[label[start:start + block]]
        rows = z @ mix
        rows += mean
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        out[start:start + len(rows)] = rows
    return (out, label) if labels else out


# The kinds of rows every benchmark runs on: "embedding" (embedding_like: clusters on a
# low-dimensional subspace), "spectrum" (spectrum_like: the spread of real sentence
# embeddings, in clusters), "real" (real_embeddings.load: all-MiniLM-L6-v2 over Debian's
# package descriptions, 384 wide whatever dim says) and "gaussian" (independent normal
# values).
ROW_KINDS = ("embedding", "spectrum", "real", "gaussian")


def rows_of(kind, n, dim, seed=0):
    """n rows of the given kind as float32 (real rows are 384 wide)."""
    import numpy as np

    if kind == "embedding":
        return embedding_like(n, dim, seed=20261216 + seed)
    if kind == "spectrum":
        return spectrum_like(n, dim, clusters=1000, cluster_share=0.65, seed=20261217 + seed)
    if kind == "real":
        from real_embeddings import load

        x = load(n * (seed + 1))
        return np.ascontiguousarray(x[n * seed:])
    if kind == "gaussian":
        return np.random.default_rng(20240611 + seed).standard_normal((n, dim), dtype=np.float32)
    raise ValueError(f"rows of kind {kind!r}: one of {', '.join(ROW_KINDS)}")
