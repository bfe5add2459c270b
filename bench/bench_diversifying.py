"""Diversifying selection against a numpy k-center greedy that does the same arithmetic per
pick (one matrix-vector product plus the half norms, a running minimum, the spread, log
scores and argmax).

Cases: n = 50,000 random rows of d = 512 (Gaussian and clustered, 500 picks); rows like
model embeddings (bench/common.py: "embedding", low-rank clusters, and "spectrum", the
spread of real sentence embeddings) and real sentence embeddings (384 wide) at 200,000
rows (300 picks; the real ones also 1,000, with numpy's 300 scaled); the two generated
kinds at 1,000,000 x 768 (1,000 picks; skipped with --short). For the embedding-like cases
the time per pick over picks 5 to 15, 50 to 150 and the second half of the run is taken
from runs of different lengths on fresh strategies (so the strategy build cancels), and
set against the time of one pass over an 8-bit copy and over the float matrix, each
measured in the same run as a matrix-vector product over that many bytes. Picks wait to be
taken into every row in groups (up to 512 at a time) and a run ends with its last group
still waiting, so a window shorter than a few groups misleads. At 1,000,000 rows numpy
gets 100 picks and its time is scaled to 1,000 (its cost per pick does not change along a
run); the picks are compared over those 100.

The 1,000,000-row case holds the 3 GB matrix and sorvela's copy of it at once (the
projected codes add 24 MB, the 8-bit copy 768 MB): up to about 7 GB.

The first strategy build of a process also pays for its fresh memory: here the kernel
fills every new page on first touch, which the builds that follow (and numpy, which
allocates nothing large) do not pay; "build" is that first build."""

import sys

import numpy as np

import sorvela
from common import best_of, header, report, rows_of

F32 = np.float32


def numpy_select(x, picks):
    half_norms = F32(0.5) * np.einsum("ij,ij->i", x, x)
    min_distances = np.full(len(x), F32(1e8), dtype=F32)
    selected = []
    for _ in range(picks):
        spread = min_distances[selected].sum(dtype=F32) if len(selected) > 1 else F32(0.0)
        score = np.log(np.maximum(min_distances + spread, F32(1e-8)))
        score[selected] = F32(-3.4028235e38)
        r = int(np.argmax(score))
        own = min_distances[r]
        d = (half_norms - x @ x[r]) + half_norms[r]
        np.maximum(d, F32(0.0), out=d)
        np.minimum(min_distances, d, out=min_distances)
        min_distances[r] = own
        selected.append(r)
    return selected


def ours(x, picks):
    """(build seconds, run seconds, picks) on a fresh strategy."""
    selection = sorvela.Selection()
    build_s, _ = best_of(lambda: selection.add_diversifying_strategy(x, 1.0))
    run_s, chosen = best_of(lambda: selection.run_selection([], len(x), picks))
    return build_s, run_s, chosen


def pass_seconds(x):
    """Time of one pass over x (float32) and over an 8-bit copy of it, each as a
    matrix-vector product over that many bytes."""
    vector = np.ones(x.shape[1], dtype=F32)
    float_s, _ = best_of(lambda: x @ vector, repeat=3)
    codes = x.reshape(-1)[: x.size // 4].reshape(len(x), -1)  # n x d/4 floats: n x d bytes
    byte_s, _ = best_of(lambda: codes @ vector[: codes.shape[1]], repeat=3)
    return float_s, byte_s


def random_case(kind, n, d, picks, rng):
    if kind == "gaussian":
        x = rng.standard_normal((n, d), dtype=F32)
    else:
        centers = rng.standard_normal((100, d), dtype=F32) * 3
        x = (centers[rng.integers(0, 100, n)] + rng.standard_normal((n, d), dtype=F32)).astype(F32)
    build_s, run_s, chosen = ours(x, picks)
    peer_s, expected = best_of(lambda: numpy_select(x, picks))
    same = sum(a == b for a, b in zip(chosen, expected))
    print(f"[{kind} {n} x {d}] build {build_s:.3f} s; same picks as numpy: {same} of {picks}")
    report(f"[{kind} {n} x {d}] add + run_selection, {picks} picks", build_s + run_s, peer_s, "numpy", target=0.5)


def embedding_case(kind, n, d, picks, peer_picks, target):
    x = rows_of(kind, n, d)
    name = f"[{kind} {n} x {x.shape[1]}]"
    float_s, byte_s = pass_seconds(x)
    build_s, run_s, chosen = ours(x, picks)
    # Runs of other lengths on fresh strategies: the run time differences give the time
    # per pick along the run.
    windows = [(5, 15), (50, 150), (picks // 2, picks)]
    runs = {picks: run_s}
    for k in sorted({k for w in windows for k in w} - {picks}):
        runs[k] = ours(x, k)[1]
    peer_s, expected = best_of(lambda: numpy_select(x, peer_picks))
    peer_total = peer_s * picks / peer_picks
    same = sum(a == b for a, b in zip(chosen, expected))
    print(f"{name} build {build_s:.3f} s, run {run_s:.3f} s; same picks as numpy: {same} of {peer_picks}")
    scaled = "" if peer_picks == picks else f" ({peer_picks} picks scaled to {picks})"
    report(f"{name} add + run_selection, {picks} picks{scaled}", build_s + run_s, peer_total, "numpy", target=target)
    print(f"{name} one pass: float matrix {float_s * 1e3:.2f} ms, 8-bit copy {byte_s * 1e3:.2f} ms; "
          f"numpy {peer_s / peer_picks * 1e3:.2f} ms a pick")
    for low, high in windows:
        per_pick = (runs[high] - runs[low]) / (high - low)
        print(f"{name} picks {low}..{high}: {per_pick * 1e3:.2f} ms a pick = {per_pick / byte_s:.3f} passes over "
              f"the 8-bit copy = {per_pick / float_s:.3f} passes over the float matrix")


def main():
    short = "--short" in sys.argv
    header("diversifying selection")
    rng = np.random.default_rng(0)
    for kind in ("gaussian", "clustered"):
        random_case(kind, 50_000, 512, 500, rng)
    for kind in ("embedding", "spectrum", "real"):
        embedding_case(kind, 200_000, 768, 300, 300, target=0.2)
    embedding_case("real", 200_000, 384, 1000, 300, target=0.2)
    if not short:
        for kind in ("embedding", "spectrum"):
            embedding_case(kind, 1_000_000, 768, 1000, 100, target=0.2)


if __name__ == "__main__":
    main()
