"""Curating a labelling budget on scikit-learn's handwritten digits.

A model trained on a few labelled digits gives every sample a class distribution; we
then pick the next batch to label so that it is uncertain for the model (weighting),
spread over the image space (diversifying) and balanced over the predicted classes
(balancing), and compare it with a random batch of the same size. We also look for the
most and least typical images, for the images most similar to a few examples of one
digit, and draw a 2D map of the whole set with the chosen batch highlighted.
"""

import os
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression

import sorvela
import sorvela_progress

BUDGET = 150
SEED = 0


def spread(x, chosen):
    """Mean Euclidean distance from each chosen sample to its nearest other chosen one."""
    d = ((x[chosen][:, None, :] - x[chosen][None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    return float(np.sqrt(d.min(1)).mean())


def main():
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)  # 1797 x 64, pixel intensities in [0, 1]
    y = digits.target
    rng = np.random.default_rng(SEED)

    # A first model from 50 labelled samples.
    labelled = rng.choice(len(x), size=50, replace=False)
    model = LogisticRegression(max_iter=2000).fit(x[labelled], y[labelled])
    probabilities = model.predict_proba(x).astype(np.float32)
    entropy = -(probabilities * np.log(probabilities + 1e-12)).sum(1)

    start = time.perf_counter()
    selection = sorvela.Selection()
    selection.add_weighting_strategy(entropy, 1.0)
    selection.add_diversifying_strategy(x, 5.0)
    selection.add_balancing_strategy(probabilities, [0.1] * 10, 1.0)
    chosen = selection.run_selection(labelled, len(x), len(labelled) + BUDGET)
    elapsed = time.perf_counter() - start
    batch = np.array(chosen[len(labelled):])
    random_batch = rng.choice(np.setdiff1d(np.arange(len(x)), labelled), size=BUDGET, replace=False)

    print(f"digits: {len(x)} samples x {x.shape[1]} features; {len(labelled)} labelled, budget {BUDGET}")
    print(f"selection took {elapsed * 1000:.1f} ms")
    print(f"{'':24}{'selected':>10}{'random':>10}")
    print(f"{'mean model entropy':24}{entropy[batch].mean():10.3f}{entropy[random_batch].mean():10.3f}")
    everything = np.concatenate([labelled, batch])
    random_all = np.concatenate([labelled, random_batch])
    print(f"{'spread of the batch':24}{spread(x, batch):10.3f}{spread(x, random_batch):10.3f}")
    print("true classes in the batch (selected):", np.bincount(y[batch], minlength=10).tolist())
    print("true classes in the batch (random):  ", np.bincount(y[random_batch], minlength=10).tolist())

    # The model after labelling each batch.
    for name, indices in (("selected", everything), ("random", random_all)):
        accuracy = LogisticRegression(max_iter=2000).fit(x[indices], y[indices]).score(x, y)
        print(f"accuracy after labelling the {name} batch: {accuracy:.3f}")

    # Typical and atypical images: near-duplicates of common strokes versus outliers.
    typicality = np.array(sorvela.Typicality(x).calculate_typicality(10))
    order = np.argsort(typicality)
    print("most typical samples:", order[::-1][:5].tolist(), "classes", y[order[::-1][:5]].tolist())
    print("least typical samples:", order[:5].tolist(), "classes", y[order[:5]].tolist(),
          f"scores {typicality[order[:5]].round(3).tolist()}")

    # Images most similar to five examples of the digit 3.
    queries = x[np.flatnonzero(y == 3)[:5]]
    similarity = np.array(sorvela.Similarity(x).calculate_similarity(queries))
    closest = np.argsort(-similarity)[5:25]  # past the queries themselves
    print(f"of the 20 images most similar to five 3s, {int((y[closest] == 3).sum())} are 3s")

    # A 2D map of the set with the chosen batch highlighted.
    start = time.perf_counter()
    # The layout's phases as progress bars (or plain lines without a terminal); progress is
    # off unless asked for.
    with sorvela_progress.progress():
        layout = np.array(sorvela.TwoDimEmbedding(x).calculate_2d_embedding())
    print(f"2D layout of {len(x)} samples in {time.perf_counter() - start:.2f} s")
    plot(layout, y, batch, labelled)


def plot(layout, y, batch, labelled):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "digits_layout.png")
    fig, ax = plt.subplots(figsize=(8, 8), dpi=100)
    ax.scatter(layout[:, 0], layout[:, 1], c=y, cmap="tab10", s=6, alpha=0.5)
    ax.scatter(layout[labelled, 0], layout[labelled, 1], facecolors="none", edgecolors="black", s=40,
               linewidths=1.0, label="labelled at the start")
    ax.scatter(layout[batch, 0], layout[batch, 1], marker="x", c="black", s=30, linewidths=1.0,
               label="selected for labelling")
    ax.set_title("digits: 2D layout coloured by class")
    ax.legend(loc="best")
    ax.set_xticks([])
    ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
