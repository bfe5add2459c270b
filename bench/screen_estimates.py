"""How many rows the k-nearest pair screen leaves to exact products, for several codes, in
numpy (no sorvela): the estimate to take before building a code into the screen.

    python bench/screen_estimates.py [--rows real|spectrum|embedding] [--n 30000] [--k 10]
                                     [--limit 63] [--sample 300]

For a sample of rows, every other row's distance is bounded from both sides by its code,
as the screen does: d = h_a + h_b - a . b with the product approximated by the codes'
product, the margin e_a |b| + |a| e_b + e_a e_b (e: a code's error), plus |r_a| |r_b| when
the code holds only the leading directions (r: the rest of the row). A row stays a
candidate when its lower bound does not exceed the k-th smallest upper bound; the table
gives the candidates per row (mean, median, 99th percentile) and the code's mean error.

Codes (each row scaled by its largest magnitude to codes within +-limit; AVX2's kernel
takes +-63, VNNI's +-127):
- "full width": the rows as they are;
- "p directions": the rows' coordinates along the p strongest directions of their second
  moments (centred: of the rows less their mean, which leaves every distance as it is);
- "head h": the first h of those coordinates coded with a scale of their own.

Projected codes multiply p bytes a pair instead of dim, and pay for it with candidates,
each an exact product of two float rows read from memory (about 200 ns on one core of an
AMD EPYC Zen 2, against 7 ns for the 384 byte products of a pair). The estimate takes
every row's final k-th bound; the screen meets looser ones early in its schedule and keeps
more rows meanwhile (on rows whose distances bunch together, such as the spectrum-like
ones, several times the final count), so it is a lower bound on the screen's work.
"""

import argparse

import numpy as np

from common import rows_of


def codes(z, limit):
    """The decoded codes of rows z and their errors."""
    scale = np.abs(z).max(1, keepdims=True) / limit
    scale[scale == 0] = 1.0
    decoded = np.round(z / scale) * scale
    return decoded, np.linalg.norm(z - decoded, axis=1)


def candidates(decoded, error, coords, tail, sample, k):
    """Candidates per sampled row under the two-sided bound."""
    norm = np.linalg.norm(coords, axis=1)
    half = 0.5 * (norm**2 + tail**2)
    products = decoded[sample] @ decoded.T
    margin = (error[sample, None] * norm[None] + norm[sample, None] * error[None] + error[sample, None] * error[None]
              + tail[sample, None] * tail[None])
    distance = half[sample, None] + half[None] - products
    distance[np.arange(len(sample)), sample] = np.inf  # a row is not its own neighbour
    kth_upper = np.sort(distance + margin, axis=1)[:, k - 1]
    return ((distance - margin) <= kth_upper[:, None]).sum(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default="real", choices=("real", "spectrum", "embedding"))
    parser.add_argument("--n", type=int, default=30000)
    parser.add_argument("--dim", type=int, default=384, help="width of generated rows")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--limit", type=int, default=63, help="largest code")
    parser.add_argument("--sample", type=int, default=300)
    args = parser.parse_args()

    x = rows_of(args.rows, args.n, args.dim).astype(np.float64)
    n, dim = x.shape
    sample = np.random.default_rng(0).choice(n, min(args.sample, n), replace=False)
    print(f"{args.rows} rows {n} x {dim}, k = {args.k}, codes within +-{args.limit}, {len(sample)} rows sampled")
    print(f"{'code':<46} {'error':>7} {'mean':>7} {'median':>7} {'p99':>7}")

    def line(name, decoded, error, coords, tail):
        c = candidates(decoded, error, coords, tail, sample, args.k)
        print(f"{name:<46} {error.mean():7.4f} {c.mean():7.1f} {np.median(c):7.0f} {np.percentile(c, 99):7.0f}",
              flush=True)

    decoded, error = codes(x, args.limit)
    line("full width", decoded, error, x, np.zeros(n))
    for centred in (False, True):
        rows = x - x.mean(0) if centred else x
        values, vectors = np.linalg.eigh(rows.T @ rows / n)
        vectors, values = vectors[:, ::-1], values[::-1]
        for p in (dim * 3 // 4, dim * 5 // 6):
            p -= p % 32
            u = rows @ vectors[:, :p]
            tail = np.sqrt(np.maximum(0.0, (rows * rows).sum(1) - (u * u).sum(1)))
            left = 1.0 - values[:p].sum() / values.sum()
            for head in (0, 32):
                if head:
                    head_decoded, head_error = codes(u[:, :head], args.limit)
                    rest_decoded, rest_error = codes(u[:, head:], args.limit)
                    decoded = np.concatenate([head_decoded, rest_decoded], axis=1)
                    error = np.hypot(head_error, rest_error)
                else:
                    decoded, error = codes(u, args.limit)
                name = f"{p} directions ({left:.1%} left){', centred' if centred else ''}{f', head {head}' if head else ''}"
                line(name, decoded, error, u, tail)


if __name__ == "__main__":
    main()
