import pytest
import sorvela


def _panic_exception_type():
    selection = sorvela.Selection()
    selection.add_weighting_strategy([1.0], 1.0)
    try:
        selection.run_selection([5], 1, 1)
    except BaseException as exc:  # noqa: BLE001 - the panic type is what we are after
        return type(exc)
    raise AssertionError("informing an unknown sample did not fail")


@pytest.fixture(scope="session")
def panic_exception():
    """The exception type that native panics are raised as."""
    return _panic_exception_type()


@pytest.fixture(scope="session")
def same_output_with_one_and_two_threads():
    """Runs a script in a fresh interpreter with one and with two pool threads and checks
    that it prints the same both times."""
    import os
    import subprocess
    import sys

    def check(script):
        outputs = set()
        for threads in ("1", "2"):
            env = dict(os.environ, OMP_NUM_THREADS=threads)
            run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
            assert run.returncode == 0, run.stderr
            outputs.add(run.stdout)
        assert len(outputs) == 1

    return check
