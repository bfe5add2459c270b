import math
import os
import subprocess
import sys

import numpy as np
import pytest

import reference
import sorvela

F32 = np.float32
FLT_MAX = F32(3.4028235e38)


def reference_typicality(embeddings, k_wanted):
    """The scores from distances evaluated in float64 (reference.py): own row at
    FLT_MAX, the k smallest half squared distances, their square roots, normalised by
    the overall mean, in float32."""
    x = np.asarray(embeddings, dtype=F32)
    n = len(x)
    k = min(k_wanted, n - 1)
    with np.errstate(all="ignore"):
        d = reference.half_squared_distances(x, x)
        np.fill_diagonal(d, FLT_MAX)
        delta = np.sqrt(np.sort(d, axis=1)[:, :k])
        mean = delta.mean(dtype=F32)
        if mean != 0:
            delta = delta / mean
        return np.exp(-delta).sum(axis=1, dtype=F32) / F32(k)


@pytest.mark.parametrize(
    "embeddings, k, expected",
    [
        ([[0, 0], [3, 4]], 1, [0.36787945] * 2),
        ([[0], [1], [3]], 1, [0.47236654, 0.47236654, 0.22313017]),
        ([[0], [1], [3]], 2, [0.41483042, 0.48720506, 0.29550481]),
        ([[0], [1], [3]], 3, [0.41483042, 0.48720506, 0.29550481]),
        ([[0], [1], [3]], 2**64 - 1, [0.41483042, 0.48720506, 0.29550481]),
        ([[1, 2]] * 4, 2, [1.0] * 4),  # every distance 0: no normalisation
        ([[0], [0], [5]], 1, [1.0, 1.0, math.exp(-3)]),  # a copy is a neighbour at 0
    ],
)
def test_known_scores(embeddings, k, expected):
    assert sorvela.Typicality(embeddings).calculate_typicality(k) == pytest.approx(expected, rel=1e-6)


@pytest.fixture(scope="module")
def random_embeddings():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((300, 24)).astype(F32)
    x[10] = x[20]  # duplicates are each other's nearest neighbour
    x[30] = x[20]
    return x


@pytest.mark.parametrize("k", [1, 7, 298, 299])
def test_random_embeddings_match_pairwise_reference(random_embeddings, k):
    got = sorvela.Typicality(random_embeddings).calculate_typicality(k)
    assert got == pytest.approx(reference_typicality(random_embeddings, k), rel=1e-5, abs=1e-6)


def test_k_above_n_minus_1_is_n_minus_1_and_calls_repeat(random_embeddings):
    t = sorvela.Typicality(random_embeddings)
    capped = t.calculate_typicality(299)
    assert t.calculate_typicality(1000) == capped
    assert t.calculate_typicality(299) == capped


@pytest.mark.parametrize(
    "embeddings",
    [
        pytest.param([[float("nan"), 1.0], [0.0, 1.0], [1.0, 1.0], [3.0, 0.0]], id="nan row at distance 0"),
        pytest.param([[float("inf")], [0.0], [1.0], [4.0]], id="infinite value"),
        # d(0, 1) overflows to +inf: row 0 then counts its own FLT_MAX before row 1.
        pytest.param([[1.5e19], [-1.5e19], [0.0]], id="overflowing distance"),
        pytest.param([[1.5e19], [-1.5e19], [-1.5e19], [0.0], [1.0]], id="two overflowing distances"),
    ],
)
def test_non_finite_inputs_follow_the_distance_rules(embeddings):
    for k in (1, 2, 3, 4):
        got = sorvela.Typicality(embeddings).calculate_typicality(k)
        np.testing.assert_allclose(got, reference_typicality(embeddings, k), rtol=1e-6)


def clustered(n, dim, seed=2, intrinsic=8):
    """Rows near a low-dimensional subspace, in clusters, unit length (as model embeddings
    are): the screened search takes these."""
    rng = np.random.default_rng(seed)
    basis = np.linalg.qr(rng.standard_normal((dim, intrinsic)))[0].T
    centres = rng.standard_normal((20, intrinsic))
    z = centres[rng.integers(0, 20, n)] + 0.3 * rng.standard_normal((n, intrinsic))
    x = z @ basis + 0.002 * rng.standard_normal((n, dim))
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(F32)


@pytest.mark.parametrize(
    "rows",
    [
        "np.random.default_rng(1).standard_normal((1500, 40))",
        # Enough rows near a subspace for the screened search.
        "(lambda z: z @ np.random.default_rng(2).standard_normal((8, 64)))"
        "(np.random.default_rng(1).standard_normal((9000, 8)))",
    ],
)
def test_scores_do_not_depend_on_thread_count(same_output_with_one_and_two_threads, rows):
    # Several blocks of rows, so that work is split; the bits must not change.
    script = (
        "import numpy as np, sorvela\n"
        f"x = ({rows}).astype(np.float32)\n"
        "print(sorvela.Typicality(x).calculate_typicality(9).__repr__())\n"
    )
    same_output_with_one_and_two_threads(script)


@pytest.fixture(scope="module")
def embedding_rows():
    x = clustered(9000, 64)
    x[100] = x[200]  # copies
    x[300] = x[200]
    x[400] = 0.0
    x[500, 3] = np.nan
    x[600, 7] = np.inf
    return x


@pytest.mark.parametrize("k", [1, 10, 60])
def test_rows_near_a_subspace_match_pairwise_reference(embedding_rows, k):
    got = sorvela.Typicality(embedding_rows).calculate_typicality(k)
    # Close rows of unit length lose digits to cancellation in float32 (norms minus the
    # product), which the float64 reference does not: a few scores differ by 1e-5.
    np.testing.assert_allclose(got, reference_typicality(embedding_rows, k), rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize(
    "embeddings, message",
    [
        ([], "At least 2 embeddings are required"),
        ([[1.0, 2.0]], "At least 2 embeddings are required"),
        ([[1.0, 2.0], [1.0]], "IncompatibleShape"),
    ],
)
def test_construction_panics(panic_exception, embeddings, message):
    with pytest.raises(panic_exception, match=message):
        sorvela.Typicality(embeddings)


def test_k_zero_panics_and_the_object_stays_usable(panic_exception):
    t = sorvela.Typicality([[0], [1], [3]])
    with pytest.raises(panic_exception, match=r"num_nearest_neighbors \(K\) has to be positive") as info:
        t.calculate_typicality(0)
    assert str(info.value).count("0") >= 2  # both compared values
    assert t.calculate_typicality(1) == pytest.approx([0.47236654, 0.47236654, 0.22313017], rel=1e-6)


@pytest.mark.parametrize("k, error", [(-1, OverflowError), (2.0, TypeError)])
def test_k_conversion_errors_name_the_parameter(k, error):
    with pytest.raises(error) as info:
        sorvela.Typicality([[0], [1]]).calculate_typicality(k)
    assert "while processing 'num_nearest_neighbors'" in getattr(info.value, "__notes__", [])


def padded(rows, width, count=300):
    """rows followed by count rows of small integers, many of them equal."""
    return rows + [[float(i % 7)] * width for i in range(count)]


@pytest.mark.parametrize(
    "embeddings",
    [
        pytest.param(padded([], 2), id="equal distances at the k-th"),
        pytest.param(padded([[float("nan"), 1.0]], 2), id="nan row"),
        pytest.param(padded([[1.5e19], [-1.5e19], [-1.5e19]], 1), id="overflowing distances"),
    ],
)
def test_many_neighbours_match_pairwise_reference(embeddings):
    # More neighbours than are kept per row: found again in two passes.
    n = len(embeddings)
    t = sorvela.Typicality(embeddings)
    for k in (257, 280, n - 2, n - 1):
        np.testing.assert_allclose(t.calculate_typicality(k), reference_typicality(embeddings, k), rtol=1e-5, atol=1e-12)


MEMORY_SCRIPT = """
import random, resource, sys
import sorvela

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

rng = random.Random(3)
n = 8000
t = sorvela.Typicality([[rng.random() for _ in range(16)] for _ in range(n)])

def outcome():
    try:
        scores = t.calculate_typicality(n - 2)
        return "scores" if len(scores) == n else "wrong length"
    except MemoryError:
        return "MemoryError"

# Next to no address space left before the first product: OpenBLAS could not allocate a
# work buffer, and must not be asked to (it would retry forever or end the process).
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
print(outcome())
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
before = peak_mib()
print(outcome(), round(peak_mib() - before))
"""


def test_no_room_is_memory_error_and_many_neighbours_take_little_memory():
    # Two threads, as on the smallest machine: the sanitizer's allocator reserves address
    # space for each thread, and with fifteen it ran out before our code could fail.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=120,
                         env=env)
    assert run.returncode == 0, run.stderr
    starved, then = run.stdout.split("\n")[:2]
    assert starved == "MemoryError"
    outcome, added_mib = then.split()
    assert outcome == "scores"
    assert int(added_mib) < 64  # n x k neighbours would be 500 MiB
