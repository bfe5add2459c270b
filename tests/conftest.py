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
