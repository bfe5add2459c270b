"""Balancing selection: 1,000,000 samples, 100 classes, 100 picks, against numpy doing the
same arithmetic per pick (class totals with the candidate added, normalised, log, product
with the target, -1 / (d + eps), then log scores and argmax)."""

import numpy as np

import sorvela
from common import best_of, header, report

N, C, PICKS = 1_000_000, 100, 100
F32 = np.float32
EPS = F32(1e-10)


def numpy_select(p, target, picks):
    sums = np.zeros(p.shape[1], dtype=F32)
    selected = []
    for _ in range(picks):
        m = p + sums
        m /= (m.sum(axis=1, dtype=F32) + EPS)[:, None]
        m += EPS
        np.log(m, out=m)
        d = m @ target
        potentials = F32(-1.0) / (d + EPS)
        score = np.log(np.maximum(potentials, F32(1e-8)))
        score[selected] = F32(-3.4028235e38)
        r = int(np.argmax(score))
        sums = p[r] + sums
        selected.append(r)
    return selected


def main():
    header(f"balancing selection: n={N}, {C} classes, {PICKS} picks")
    rng = np.random.default_rng(0)
    p = rng.dirichlet(np.full(C, 0.3), size=N).astype(F32)
    target = np.full(C, 1.0 / C, dtype=F32)
    selection = sorvela.Selection()
    add_s, _ = best_of(lambda: selection.add_balancing_strategy(p, target, 1.0))
    ours, chosen = best_of(lambda: selection.run_selection([], N, PICKS))
    peer, expected = best_of(lambda: numpy_select(p, target, PICKS))
    same = sum(a == b for a, b in zip(chosen, expected))
    print(f"adding the strategy (conversion of the {N} x {C} array): {add_s:.2f} s")
    print(f"same picks as numpy: {same} of {PICKS}")
    report("run_selection", ours, peer, "numpy", target=0.5)


if __name__ == "__main__":
    main()
