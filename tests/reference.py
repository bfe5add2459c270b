"""A plain numpy model of the greedy selection loop, in float32, used to cross-check the
native engine on random inputs. Readable rather than fast."""

import numpy as np

F32 = np.float32
FLOOR = F32(1e-8)
MASKED = F32(-3.4028235e38)


def half_squared_distances(a, b):
    """clamp((h_b - a . b) + h_a) for every pair of rows, evaluated in float64 and then
    rounded to float32: the distances the float32 computation approximates, with exact
    zeros for copies and the float32 rules for NaN (+0.0) and overflow (+inf)."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    with np.errstate(all="ignore"):
        ha = 0.5 * np.einsum("ij,ij->i", a, a)
        hb = 0.5 * np.einsum("ij,ij->i", b, b)
        d = (hb[None, :] - a @ b.T) + ha[:, None]
        d = np.where(d > 0, d, 0.0)
        return d.astype(F32)


class Weighting:
    def __init__(self, weights, strength):
        self.weights = np.asarray(weights, dtype=F32)
        self.total = F32(0.0)
        self.strength = F32(strength)

    def potentials(self):
        return self.weights + self.total

    def inform(self, i):
        self.total = F32(self.weights[i] + self.total)


class Diversifying:
    def __init__(self, embeddings, strength, minimum_distance=None):
        x = np.asarray(embeddings, dtype=F32)
        self.x = x
        self.half_norms = F32(0.5) * np.einsum("ij,ij->i", x, x, dtype=F32)
        self.min_distances = np.full(len(x), F32(1e8), dtype=F32)
        self.selected = []
        self.strength = F32(strength)
        self.threshold = None
        if minimum_distance is not None:
            t = F32(minimum_distance)
            self.threshold = F32(F32(0.5) * t) * t

    def spread(self):
        if len(self.selected) < 2:
            return F32(0.0)
        total = F32(-0.0)
        for s in self.selected:
            total = F32(total + self.min_distances[s])
        return total

    def potentials(self):
        return self.min_distances + self.spread()

    def inform(self, r):
        self.selected.append(r)
        own = self.min_distances[r]
        d = (self.half_norms - self.x @ self.x[r]) + self.half_norms[r]
        d = np.where(d > 0, d, F32(0.0)).astype(F32)
        self.min_distances = np.where(self.min_distances > d, d, self.min_distances)
        self.min_distances[r] = own

    def stops(self, c):
        if self.threshold is None:
            return False
        s = self.spread()
        return bool(F32(self.threshold + s) > F32(self.min_distances[c] + s))


class Balancing:
    def __init__(self, class_distributions, target, strength):
        self.p = np.asarray(class_distributions, dtype=F32)
        self.target = np.asarray(target, dtype=F32)
        self.sums = np.zeros(self.p.shape[1], dtype=F32)
        self.strength = F32(strength)

    def potentials(self):
        eps = F32(1e-10)
        m = self.p + self.sums
        p = m / (m.sum(axis=1, dtype=F32) + eps)[:, None]
        d = np.log(p + eps) @ self.target
        return F32(-1.0) / (d + eps)

    def inform(self, i):
        self.sums = self.p[i] + self.sums


def select(strategies, preselected, n_total, n_select):
    result = list(preselected)
    for i in preselected:
        for s in strategies:
            s.inform(i)
    while len(result) < n_select:
        score = np.zeros(n_total, dtype=F32)
        for s in strategies:
            p = s.potentials()
            score = score + np.log(np.where(p > FLOOR, p, FLOOR)) * s.strength
        score[result] = MASKED
        candidate = int(np.argmax(score))
        if any(s.stops(candidate) for s in strategies if hasattr(s, "stops")):
            break
        for s in strategies:
            s.inform(candidate)
        result.append(candidate)
    return result
