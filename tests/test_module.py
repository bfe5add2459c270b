"""The module and its classes as the interpreter sees them."""

import gc
import subprocess
import sys
import threading
import weakref

import pytest
import sorvela

CLASS_NAMES = ["Selection", "Typicality", "TwoDimEmbedding", "Similarity"]


def test_module_holds_only_the_classes_in_order():
    assert sorvela.__doc__ == ""
    public = [name for name in vars(sorvela) if not name.startswith("__")]
    assert public == CLASS_NAMES


def test_import_emits_no_warning():
    run = subprocess.run([sys.executable, "-W", "error", "-c", "import sorvela; sorvela.Selection()"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_flags(name):
    cls = getattr(sorvela, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class '{name}'>"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_instances_have_no_dict_no_weakref_and_are_not_tracked():
    selection = sorvela.Selection()
    with pytest.raises(AttributeError):
        selection.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(selection)
    assert not gc.is_tracked(selection)


SELECTION_DOCS = {
    "run_selection": (
        "($self, preselected_indices, n_total_samples, n_samples_to_select)",
        "Run the selection algorithm.\n\n# Arguments\n"
        "* `preselected_indices` - List of already selected sample indices\n"
        "* `n_total_samples` - Total number of samples available\n"
        "* `n_samples_to_select` - Total number of samples to return, including preselected samples\n\n"
        "# Returns\nA list of selected sample indices",
    ),
    "add_weighting_strategy": (
        "($self, weights, strength)",
        "Add a weighting strategy to the selection.\n\n# Arguments\n"
        "* `weights` - List of base weights for each sample\n"
        "* `strength` - Strength multiplier for this strategy",
    ),
    "add_diversifying_strategy": (
        "($self, embeddings, strength, stopping_condition_minimum_distance=None)",
        "Add a diversifying strategy to the selection.\n\n# Arguments\n"
        "* `embeddings` - Vector of embeddings for all samples\n"
        "* `strength` - Strength multiplier for this strategy\n"
        "* `stopping_condition_minimum_distance` - When a sample would be closer than this to\n"
        "  already selected samples, selection stops. `None` disables the stopping condition.",
    ),
    "add_balancing_strategy": (
        "($self, class_distributions, target, strength)",
        "Add a balancing strategy to the selection.\n\n# Arguments\n"
        "* `class_distributions` - For each sample, a list of probabilities of it belonging to a class\n"
        "* `target` - Target distribution for the classes\n"
        "* `strength` - Strength multiplier for this strategy",
    ),
}


def test_selection_docstrings():
    assert sorvela.Selection.__text_signature__ == "()"
    assert sorvela.Selection.__doc__ == (
        "Python wrapper for the Selection class.\n\n"
        "This class is the Python interface to the native implementation of the sample selection algorithms."
    )
    for name, (signature, doc) in SELECTION_DOCS.items():
        method = getattr(sorvela.Selection, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name


def test_selection_method_order():
    methods = [name for name in vars(sorvela.Selection) if not name.startswith("__")]
    assert methods == [
        "add_weighting_strategy", "add_diversifying_strategy", "add_balancing_strategy",
        "add_subpart_diversifying_strategy", "add_subpart_similarity_strategy",
        "add_subpart_typicality_strategy", "run_selection",
    ]


def test_panic_is_a_base_exception_and_leaves_the_instance_usable(panic_exception):
    assert issubclass(panic_exception, BaseException)
    assert not issubclass(panic_exception, Exception)
    assert panic_exception.__doc__
    selection = sorvela.Selection()
    selection.add_weighting_strategy([1.0, 2.0, 3.0], 1.0)
    with pytest.raises(panic_exception,
                       match=r"^The index of the selected_sample \(3\) is bigger than the number of samples \(3\)$"):
        try:
            selection.run_selection([3], 3, 1)
        except Exception:  # noqa: BLE001 - a panic must pass through this handler
            pytest.fail("a panic was caught as an Exception")
    assert selection.run_selection([], 3, 1) == [2]


@pytest.mark.allocation_failure
@pytest.mark.parametrize("n_total", [2**61 - 1, 2**62])
def test_impossible_score_vector_fails_cleanly(panic_exception, n_total):
    selection = sorvela.Selection()
    expected = MemoryError if n_total < 2**61 else panic_exception
    with pytest.raises(expected):
        selection.run_selection([], n_total, 1)
    assert selection.run_selection([], 2, 2) == [0, 1]


class Reentrant:
    """A sequence whose items call back into the instance that is converting it."""

    def __init__(self, callback):
        self.callback = callback

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i > 0:
            raise IndexError
        self.callback()
        return 1.0


def test_reentrant_call_is_refused_and_the_borrow_released():
    selection = sorvela.Selection()
    seen = []

    def reenter():
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            selection.run_selection([], 1, 1)
        seen.append(True)

    selection.add_weighting_strategy(Reentrant(reenter), 1.0)
    assert seen == [True]
    assert selection.run_selection([], 1, 1) == [0]


def test_calls_from_threads_do_not_interfere():
    results = []

    def work():
        selection = sorvela.Selection()
        selection.add_weighting_strategy([float(i % 7) for i in range(1000)], 1.0)
        results.append(selection.run_selection([], 1000, 20))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(r == results[0] for r in results)
