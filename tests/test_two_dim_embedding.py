import math
import os
import subprocess
import sys

import numpy as np
import pytest

import sorvela

PREFIX = "Error during 2D embedding calculation: "


def layout(embeddings):
    return np.array(sorvela.TwoDimEmbedding(embeddings).calculate_2d_embedding(), dtype=np.float64)


def knn_accuracy(points, labels, k=10):
    """Leave-one-out k-nearest-neighbour classification in the layout: the majority label
    of the k nearest other points, ties to the label met first by distance."""
    from sklearn.neighbors import NearestNeighbors

    _, found = NearestNeighbors(n_neighbors=k + 1).fit(points).kneighbors(points)
    correct = 0
    for i, row in enumerate(found):
        near = [labels[j] for j in row if j != i][:k]
        counts = {label: near.count(label) for label in near}
        best = max(counts.values())
        correct += next(label for label in near if counts[label] == best) == labels[i]
    return correct / len(points)


def blobs(n, d, centres, seed, spread=10.0):
    rng = np.random.default_rng(seed)
    means = rng.normal(scale=spread, size=(centres, d))
    labels = np.arange(n) % centres
    return (means[labels] + rng.normal(size=(n, d))).astype(np.float32), labels


def test_docstrings():
    assert sorvela.TwoDimEmbedding.__doc__ == (
        "Python wrapper for the TwoDimEmbedding class.\n\n"
        "This class is the Python interface to the native implementation of the 2D embedding calculation."
    )
    assert sorvela.TwoDimEmbedding.__text_signature__ == "(embeddings)"
    method = sorvela.TwoDimEmbedding.calculate_2d_embedding
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ == (
        "Calculate the 2D embedding for the embeddings.\n\n"
        "# Returns\n"
        "A list of 2D embeddings, one for each input embedding. Each 2D embedding is given as (x, y)\n"
        "coordinates."
    )


@pytest.mark.parametrize(
    "embeddings, cause",
    [
        ([], "Sample size must be larger than one"),
        ([[1.0, 2.0]], "Sample size must be larger than one"),
        ([[], []], "Failed to compute min or max of X: the array is empty"),
        ([[], [], []], "Failed to compute min or max of X: the array is empty"),
    ],
)
def test_quoted_failures(embeddings, cause):
    e = sorvela.TwoDimEmbedding(embeddings)
    for _ in range(2):  # a failed call leaves the object as it was
        with pytest.raises(RuntimeError) as info:
            e.calculate_2d_embedding()
        assert str(info.value) == PREFIX + cause


@pytest.mark.parametrize(
    "embeddings",
    [
        pytest.param([[float("nan"), 1.0], [0.5, 2.0], [1.0, 3.0]], id="nan"),
        pytest.param([[float("inf"), 1.0], [0.5, 2.0], [1.0, 3.0]], id="inf"),
        pytest.param([[-float("inf"), 1.0], [0.5, 2.0], [1.0, 3.0]], id="-inf"),
        pytest.param([[0.0, 0.0]] * 5, id="all zero"),
        pytest.param([[-1.0, 0.0], [-2.0, -3.0], [0.0, -0.5]], id="largest element 0"),
        pytest.param([[3e38, -3e38], [0.0, 1.0], [1.0, 2.0]], id="range overflows"),
    ],
)
def test_inputs_without_a_layout_fail_clearly(embeddings):
    with pytest.raises(RuntimeError, match="^" + PREFIX):
        sorvela.TwoDimEmbedding(embeddings).calculate_2d_embedding()


def test_rows_shorter_than_the_first_panic_longer_ones_are_cut(panic_exception):
    with pytest.raises(panic_exception, match="index out of bounds"):
        sorvela.TwoDimEmbedding([[1.0, 2.0], [3.0]])
    rng = np.random.default_rng(3)
    x = rng.normal(size=(30, 4)).tolist()
    longer = [row + [99.0] * (i % 3) for i, row in enumerate(x)]
    assert layout(longer).tolist() == layout(x).tolist()


def test_calculate_takes_no_arguments():
    e = sorvela.TwoDimEmbedding([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]])
    with pytest.raises(TypeError):
        e.calculate_2d_embedding(1)
    with pytest.raises(TypeError):
        e.calculate_2d_embedding(x=1)


@pytest.mark.parametrize("n", [2, 3, 6, 7, 10, 13, 14, 40])
def test_one_finite_pair_of_floats_per_row(n):
    x = np.random.default_rng(n).normal(size=(n, 5)).astype(np.float32)
    result = sorvela.TwoDimEmbedding(x).calculate_2d_embedding()
    assert isinstance(result, list) and len(result) == n
    for point in result:
        assert isinstance(point, tuple) and len(point) == 2
        assert all(type(v) is float and math.isfinite(v) for v in point)


def test_same_layout_on_every_call_and_with_one_or_two_threads(same_output_with_one_and_two_threads):
    # 1,500 rows take the exact neighbour search, 8,000 the approximate index; the
    # 768-wide rows are clustered and of unit length, like model embeddings.
    script = (
        "import hashlib, numpy as np, sorvela\n"
        "rng = np.random.default_rng(7)\n"
        "centres = rng.normal(size=(40, 768))\n"
        "wide = centres[rng.integers(0, 40, 8000)] + 0.5 * rng.normal(size=(8000, 768))\n"
        "wide /= np.linalg.norm(wide, axis=1, keepdims=True)\n"
        "for n, d in ((1500, 30), (8000, 12), (8000, 768)):\n"
        "    x = (rng.normal(size=(n, d)) + 6 * rng.integers(0, 5, size=(n, 1))).astype(np.float32)\n"
        "    x = wide.astype(np.float32) if d == 768 else x\n"
        "    e = sorvela.TwoDimEmbedding(x)\n"
        "    a = np.array(e.calculate_2d_embedding(), dtype=np.float32)\n"
        "    b = np.array(e.calculate_2d_embedding(), dtype=np.float32)\n"
        "    assert a.tobytes() == b.tobytes()\n"
        "    print(hashlib.sha256(a.tobytes()).hexdigest())\n"
    )
    same_output_with_one_and_two_threads(script)


MEMORY_SCRIPT = """
import resource
import numpy as np
import sorvela

x = np.random.default_rng(1).standard_normal((8000, 1024), dtype=np.float32)
e = sorvela.TwoDimEmbedding(x)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
e.calculate_2d_embedding()
print(round((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024))
"""


def test_a_layout_takes_no_second_copy_of_the_rows():
    # The object's copy of the rows is normalised where it lies: the layout adds its codes,
    # graph and pairs (about 16 MiB here, 23 under the sanitizer), not another 31 MiB of
    # rows. The sanitizer, where it runs, reuses freed memory at once, as malloc does.
    options = [o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0") if o]
    env = dict(os.environ, OMP_NUM_THREADS="2", ASAN_OPTIONS=":".join(options))
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=300,
                         env=env)
    assert run.returncode == 0, run.stderr
    assert int(run.stdout.split()[0]) < 30


def test_digits_layout_quality():
    # The PaCMAP package with the same settings (seed 42, random initial layout) reaches
    # a 10-NN accuracy of 0.987 and a trustworthiness of 0.983 on this set; the bounds
    # are those less 0.009 and 0.01.
    datasets = pytest.importorskip("sklearn.datasets")
    manifold = pytest.importorskip("sklearn.manifold")
    digits = datasets.load_digits()
    points = layout(digits.data)
    assert knn_accuracy(points, list(digits.target)) >= 0.978
    assert manifold.trustworthiness(digits.data, points, n_neighbors=10) >= 0.973


def test_approximate_search_layout_keeps_overlapping_clusters_apart():
    # 9,000 rows take the approximate neighbour search. The clusters overlap: a 10-NN
    # classifier in the input space is right for 92% of the rows; the layout must keep
    # nearly all of that.
    pytest.importorskip("sklearn")
    x, labels = blobs(9000, 16, 12, seed=2, spread=1.0)
    in_input = knn_accuracy(x, list(labels))
    assert 0.9 < in_input < 0.95
    assert knn_accuracy(layout(x), list(labels)) >= in_input - 0.02
