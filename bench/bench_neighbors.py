"""The 2D layout's approximate neighbour search alone, against the exact blocked search
of the same rows, on embedding-like rows (bench/common.py), 768 wide.

Both searches run in one C++ program (bench/cpp/bench_neighbors.cpp, built here with
CMake into build/bench) on the rows normalised as the layout normalises them, asking
for the layout's k = neighbours + 50 candidates per row. Reports the wall and processor
time of each, their ratio and the recall of the approximate candidates (the share within
the exact k-th distance).

    python bench/bench_neighbors.py [ROWS ...]     (default: 20000 100000)
"""

import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import embedding_like, header  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
WIDTH = 768


def program():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DSORVELA_PYTHON=OFF",
                    "-DSORVELA_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "bench_neighbors"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "bench_neighbors")


def layout_k(n):
    """The layout's candidates per row: its neighbour count (10 up to 10,000 rows, then
    round(10 + 15 (log10 n - 4)), half away from zero) plus 50."""
    nn = 10 if n <= 10_000 else int(math.floor(10 + 15 * (np.log10(np.float32(n)) - 4) + 0.5))
    return min(nn + 50, n - 1)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [20_000, 100_000]
    header("neighbour search of the layout: approximate against exact")
    exe = program()
    for n in sizes:
        x = embedding_like(n, WIDTH)
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            np.array(x.shape, dtype="<u8").tofile(f)
            x.astype("<f4").tofile(f)
            f.flush()
            del x
            out = json.loads(subprocess.run([exe, f.name, str(layout_k(n))], check=True, capture_output=True,
                                            text=True).stdout)
        print(f"{n} x {WIDTH}, k = {out['k']}: approximate {out['approximate_s']:.2f} s "
              f"(cpu {out['approximate_cpu_s']:.2f} s), exact {out['exact_s']:.2f} s (cpu {out['exact_cpu_s']:.2f} s), "
              f"ratio {out['approximate_s'] / out['exact_s']:.3f}, recall {out['recall']:.4f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
