"""The portable wheel as a user gets it: installed with plain pip into a fresh virtual
environment of every Python 3.11+ on this machine, from local files only, it passes the
suite, loads no shared library from outside itself beyond the C and C++ runtimes, runs
its pool on the LLVM OpenMP runtime it carries, and an older interpreter refuses it.

Runs when SORVELA_WHEEL names the wheel and SORVELA_WHEELHOUSE a directory holding the
test dependencies of every interpreter as wheels (bash run.sh test prepares both)."""

import os
import pathlib
import re
import subprocess

import pytest

import interpreters

ROOT = pathlib.Path(__file__).resolve().parent.parent
WHEEL = os.environ.get("SORVELA_WHEEL")
WHEELHOUSE = os.environ.get("SORVELA_WHEELHOUSE")

pytestmark = pytest.mark.skipif(not WHEEL or not WHEELHOUSE, reason="SORVELA_WHEEL and SORVELA_WHEELHOUSE not set")

FOUND = interpreters.find() if WHEEL and WHEELHOUSE else {}
SUPPORTED = sorted(v for v in FOUND if v >= (3, 11))
OLDER = sorted(v for v in FOUND if v < (3, 11))[-1:]  # the newest of those before 3.11

# The whole suite runs on the oldest interpreter, the one the wheel's stable ABI is built
# for, whose test packages the test command has installed already (so fetching them costs
# nothing); the newer ones run the tests of the module's face, its fork safety and the
# hostile-argument fuzzing, which are what an interpreter version could change.
QUICK_SUITE = ["tests/test_module.py", "tests/test_binding.py", "tests/test_fork.py", "tests/test_numpy.py",
               "tests/test_fuzz.py"]
QUICK_SUITE_NEEDS = ["pytest>=9", "numpy", "hypothesis"]

# Libraries the wheel may take from the system: glibc's, the loader's and the C++ runtime.
SYSTEM_LIBRARIES = re.compile(r"^(linux-vdso|ld-linux-x86-64|libc|libm|libpthread|libdl|librt|libstdc\+\+|libgcc_s)\.so")


def run(args, **kwargs):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SORVELA_", "PYTHON", "VIRTUAL_ENV"))}
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, **kwargs)
    return result


def fresh_venv(version, path):
    made = run([FOUND[version], "-m", "venv", path], timeout=300)
    assert made.returncode == 0, made.stderr
    return path / "bin" / "python"


def pip_install(python, *requirements):
    return run([python, "-m", "pip", "install", "--disable-pip-version-check", "--no-index", "--find-links",
                WHEELHOUSE, *requirements], timeout=900)


def full_suite(version):
    return version == SUPPORTED[0]




@pytest.fixture(scope="module", params=SUPPORTED, ids=lambda v: "%d.%d" % v)
def installed(request, tmp_path_factory):
    """(version, python) of a fresh environment with the wheel and what its tests need."""
    python = fresh_venv(request.param, tmp_path_factory.mktemp("venv"))
    needs = [f"{WHEEL}[test]"] if full_suite(request.param) else [WHEEL, *QUICK_SUITE_NEEDS]
    result = pip_install(python, *needs)
    assert result.returncode == 0, result.stdout + result.stderr
    return request.param, python


def test_wheel_is_abi3_and_manylinux():
    name = pathlib.Path(WHEEL).name
    assert "-cp311-abi3-" in name
    policies = re.findall(r"manylinux_2_(\d+)_x86_64", name)
    assert policies and min(int(p) for p in policies) <= 28, name


def test_suite_passes_against_the_install(installed):
    version, python = installed
    tests = ["tests"] if full_suite(version) else QUICK_SUITE
    result = run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests], cwd=ROOT, timeout=1800)
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]


def test_libraries_resolve_inside_the_wheel(installed):
    _, python = installed
    where = run([python, "-c", "import sorvela; print(sorvela.__file__)"], cwd="/", timeout=60)
    assert where.returncode == 0, where.stderr
    module = pathlib.Path(where.stdout.strip())
    assert module.is_relative_to(python.parent.parent), module  # the install, not a build tree
    bundled = module.parent / "sorvela.libs"
    listing = run(["ldd", module], timeout=60)
    assert listing.returncode == 0, listing.stderr
    inside = []
    for line in listing.stdout.splitlines():
        name, _, target = line.strip().partition(" => ")
        path = target.split(" (")[0] if target else name.split(" (")[0]
        assert "not found" not in line, line
        if SYSTEM_LIBRARIES.match(pathlib.Path(name).name):
            continue
        assert pathlib.Path(path).parent == bundled, line
        inside.append(pathlib.Path(path).name)
    assert any("openblas" in n for n in inside) and any(n.startswith("libomp") for n in inside), inside


POOL_MAPS = """
import sorvela
rows = [[float(i % 7), float(i % 3)] for i in range(5000)]
s = sorvela.Selection()
s.add_diversifying_strategy(rows, 1.0)
s.run_selection([], len(rows), 3)
with open("/proc/self/maps") as maps:
    print("\\n".join(sorted({line.split()[-1] for line in maps if "omp" in line.split()[-1]})))
"""


def test_pool_runs_on_the_bundled_llvm_openmp(installed):
    _, python = installed
    result = run([python, "-c", POOL_MAPS], cwd="/", timeout=120)
    assert result.returncode == 0, result.stderr
    loaded = result.stdout.split()
    assert loaded and all("/sorvela.libs/libomp" in path for path in loaded), loaded


@pytest.mark.parametrize("version", OLDER, ids=lambda v: "%d.%d" % v)
def test_older_interpreter_refuses_the_wheel(version, tmp_path):
    python = fresh_venv(version, tmp_path / "venv")
    result = pip_install(python, WHEEL)
    assert result.returncode != 0
    assert "is not a supported wheel on this platform" in result.stderr, result.stderr
