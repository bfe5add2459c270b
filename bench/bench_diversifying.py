"""Diversifying selection: n = 50,000 embeddings of d = 512, 500 picks, against a numpy
k-center greedy that does the same arithmetic per pick (one matrix-vector product plus
the half norms, a running minimum, the spread, log scores and argmax). Also compares the
time per pick with one pass over the n x d matrix at the memory bandwidth measured in the
same run."""

import numpy as np

import sorvela
from common import best_of, header, report

N, D, PICKS = 50_000, 512, 500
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


def bandwidth_pass_seconds(x):
    """Time of one read of x at the memory bandwidth of a large copy."""
    big = np.ones(64 * 1024 * 1024 // 4 * 4, dtype=F32)  # 256 MB
    out = np.empty_like(big)
    seconds, _ = best_of(lambda: np.copyto(out, big), repeat=5)
    bandwidth = 2 * big.nbytes / seconds  # bytes read + written per second
    return x.nbytes / bandwidth, bandwidth


def make_data(kind, rng):
    if kind == "gaussian":
        return rng.standard_normal((N, D), dtype=F32)
    centers = rng.standard_normal((100, D), dtype=F32) * 3
    return (centers[rng.integers(0, 100, N)] + rng.standard_normal((N, D), dtype=F32)).astype(F32)


def main():
    header(f"diversifying selection: n={N}, d={D}, {PICKS} picks")
    rng = np.random.default_rng(0)
    for kind in ("gaussian", "clustered"):
        x = make_data(kind, rng)
        selection = sorvela.Selection()
        add_s, _ = best_of(lambda: selection.add_diversifying_strategy(x, 1.0))
        run_s, chosen = best_of(lambda: selection.run_selection([], N, PICKS))
        ours_s = add_s + run_s
        peer_s, expected = best_of(lambda: numpy_select(x, PICKS))
        same = sum(a == b for a, b in zip(chosen, expected))
        print(f"[{kind}] adding the strategy from the array: {add_s:.3f} s; same picks as numpy: {same} of {PICKS}")
        report(f"[{kind}] run_selection", run_s, peer_s, "numpy")
        report(f"[{kind}] add + run_selection", ours_s, peer_s, "numpy", target=0.5)
        pass_s, bandwidth = bandwidth_pass_seconds(x)
        print(f"[{kind}] per pick: sorvela {ours_s / PICKS * 1e3:.2f} ms, numpy {peer_s / PICKS * 1e3:.2f} ms, "
              f"one pass over the matrix at {bandwidth / 1e9:.1f} GB/s: {pass_s * 1e3:.2f} ms "
              f"(sorvela = {ours_s / PICKS / pass_s:.2f} passes)")


if __name__ == "__main__":
    main()
