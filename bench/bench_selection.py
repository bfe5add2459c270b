"""The selection loop itself: 1,000,000 candidates, three weighting strategies, 1,000
picks, against the same loop written with numpy (log of floored potentials times
strength, summed, masked, argmax)."""

import numpy as np

import sorvela
from common import best_of, header, report

N = 1_000_000
PICKS = 1_000
STRENGTHS = (1.0, 0.5, 2.0)
FLOOR = np.float32(1e-8)
MASKED = np.float32(-3.4028235e38)


def numpy_select(weights, strengths, picks):
    n = len(weights[0])
    sums = [np.float32(0.0)] * len(weights)
    result = []
    for _ in range(picks):
        score = np.zeros(n, dtype=np.float32)
        for w, s, total in zip(weights, strengths, sums):
            p = w + total
            score += np.log(np.maximum(p, FLOOR)) * np.float32(s)
        score[result] = MASKED
        c = int(np.argmax(score))
        sums = [np.float32(w[c] + total) for w, total in zip(weights, sums)]
        result.append(c)
    return result


def main():
    header(f"selection loop: {N} candidates, {len(STRENGTHS)} weighting strategies, {PICKS} picks")
    rng = np.random.default_rng(0)
    weights = [rng.uniform(0.0, 10.0, N).astype(np.float32) for _ in STRENGTHS]

    selection = sorvela.Selection()
    for w, s in zip(weights, STRENGTHS):
        selection.add_weighting_strategy(w.tolist(), s)
    ours, chosen = best_of(lambda: selection.run_selection([], N, PICKS))
    peer, expected = best_of(lambda: numpy_select(weights, STRENGTHS, PICKS))
    agree = sum(a == b for a, b in zip(chosen, expected))
    print(f"same picks as numpy: {agree} of {PICKS}")
    report("run_selection", ours, peer, "numpy", target=0.5)


if __name__ == "__main__":
    main()
