"""The same bits on every machine: the results of every public method on fixed inputs
(golden.py) hash to the committed values at every instruction-set level this processor
runs (capped with SORVELA_MAX_ISA) and under several OpenBLAS kernels (OPENBLAS_CORETYPE),
each in a fresh interpreter. A hash that differs names the method, its path and the
setting."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN = HERE / "golden.py"
WANT = json.loads((HERE / "golden_hashes.json").read_text())


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


FLAGS = cpu_flags()
AVX2 = {"avx", "avx2", "fma", "bmi1", "bmi2", "f16c", "movbe"} <= FLAGS
AVX512 = AVX2 and {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"} <= FLAGS
VNNI = AVX512 and "avx512_vnni" in FLAGS
AVX_VNNI = AVX2 and "avx_vnni" in FLAGS

LEVELS = ["sse2"] + ["avx2"] * AVX2 + ["avxvnni"] * AVX_VNNI + ["avx512"] * AVX512 + ["avx512vnni"] * VNNI
CORETYPES = ["Haswell", "Zen", "Prescott"] + ["SkylakeX"] * AVX512
# The OpenBLAS kernels are left out of the sanitizer run: OpenBLAS is not built with it.
SETTINGS = [pytest.param({"SORVELA_MAX_ISA": level}, id=f"SORVELA_MAX_ISA={level}") for level in LEVELS] + [
    pytest.param({"OPENBLAS_CORETYPE": c}, id=f"OPENBLAS_CORETYPE={c}", marks=pytest.mark.openblas_kernel)
    for c in CORETYPES
]


def run_golden(setting):
    env = {k: v for k, v in os.environ.items() if k not in ("SORVELA_MAX_ISA", "OPENBLAS_CORETYPE")}
    env.update(setting)
    run = subprocess.run([sys.executable, str(GOLDEN)], env=env, capture_output=True, text=True, timeout=1200)
    assert run.returncode == 0, run.stderr[-5000:]
    return json.loads(run.stdout)


@pytest.mark.parametrize("setting", SETTINGS)
def test_every_result_has_the_golden_bits(setting):
    got = run_golden(setting)
    assert set(got) == set(WANT)
    differ = [f"{case}: {got[case]} instead of {WANT[case]}" for case in WANT if got[case] != WANT[case]]
    assert not differ, f"with {setting}: " + "; ".join(differ)


@pytest.mark.parametrize("value", ["avx3", "v3", "sse4"])
def test_an_unknown_level_fails_the_import(value):
    env = dict(os.environ, SORVELA_MAX_ISA=value)
    run = subprocess.run([sys.executable, "-c", "import sorvela"], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode != 0
    assert "ImportError" in run.stderr and "use sse2, avx2, avxvnni, avx512 or avx512vnni" in run.stderr, run.stderr
