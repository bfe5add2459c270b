"""The types that ship with the module: they match the module as it runs, a type
checker finds them where the module is installed, and they accept and refuse what the
module does."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.type_checker


@pytest.fixture(scope="module")
def mypy(request, tmp_path_factory):
    """Runs mypy in this interpreter with a cache kept between test runs where pytest
    keeps one."""
    cache = getattr(request.config, "cache", None)
    cache_dir = cache.mkdir("mypy") if cache is not None else tmp_path_factory.mktemp("mypy")

    def run(*args, cwd):
        env = dict(os.environ, MYPY_CACHE_DIR=str(cache_dir))
        return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=300)

    return run


def test_stubs_match_the_module(mypy, tmp_path):
    run = mypy("mypy.stubtest", "sorvela", cwd=tmp_path)  # only the installed stubs are in reach
    assert run.returncode == 0, run.stdout + run.stderr


def test_sharded_layer_checks_strictly_against_the_shard_stubs(mypy, tmp_path):
    # The installed package and stubs; Ray is optional (and may not be installed).
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-ray,ray.*]\nignore_missing_imports = True\n")
    run = mypy("mypy", "--strict", "--config-file", "mypy.ini", "-p", "sorvela_ray", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_typed_example_checks_strictly(mypy, tmp_path):
    run = mypy("mypy", "--strict", str(ROOT / "examples" / "typed_batch.py"), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


# What the module accepts type-checks; each misuse is an error of the given code on its line.
ACCEPTED = [
    "sorvela.Typicality(((1.0, 2.0), (3.0, 4.0))).calculate_typicality(numpy.int64(1))",
    "sorvela.Similarity(numpy.zeros((3, 2), numpy.float32)).calculate_similarity([[0, 1]])",
    "sorvela.Selection().add_weighting_strategy(array.array('f', [1.0]), numpy.float32(1.0))",
    "sorvela.Selection().add_subpart_typicality_strategy([[0.0], [1.0]], [range(2)], 1, True)",
    "first: int = sorvela.Selection().run_selection(range(2), 3, 2)[0]",
    "x: float = sorvela.TwoDimEmbedding([[1.0]]).calculate_2d_embedding()[0][1]",
]
MISUSES = [
    ("sorvela.Typicality([[1.0]]).calculate_typicality(2.0)", "arg-type"),
    ("sorvela.Typicality('abc')", "arg-type"),
    ("sorvela.Similarity([['a', 'b']])", "list-item"),
    ("sorvela.Selection().add_weighting_strategy(weights=[1.0])", "call-arg"),
    ("sorvela.Selection().add_diversifying_strategy([[1.0]], 1.0, minimum_distance=0.5)", "call-arg"),
    ("sorvela.TwoDimEmbedding([[1.0]]).calculate_2d_embedding(1)", "call-arg"),
    ("names: list[str] = sorvela.Selection().run_selection([], 3, 1)", "assignment"),
    ("class Sub(sorvela.Selection): pass", "misc"),
]


def test_stubs_accept_what_the_module_does_and_refuse_misuse(mypy, tmp_path):
    header = ["import array", "import numpy", "import sorvela"]
    lines = header + ACCEPTED + [code for code, _ in MISUSES]
    (tmp_path / "usage.py").write_text("\n".join(lines) + "\n")
    run = mypy("mypy", "--strict", "--show-error-codes", "usage.py", cwd=tmp_path)
    errors = {}
    for match in re.finditer(r"^usage\.py:(\d+): error: .*\[([a-z-]+)\]$", run.stdout, re.MULTILINE):
        errors.setdefault(int(match[1]), set()).add(match[2])
    first_misuse = len(header) + len(ACCEPTED) + 1
    expected = {line: {error} for line, (_, error) in enumerate(MISUSES, start=first_misuse)}
    assert errors == expected, run.stdout
