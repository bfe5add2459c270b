"""Shared helpers for the benchmarks: timing and reporting against a peer run in the
same process. The machines are shared and noisy, so only ratios are compared."""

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
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")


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
