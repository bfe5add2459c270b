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
