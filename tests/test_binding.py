"""Argument binding and conversion: the messages, the notes and what each kind accepts."""

import array

import numpy as np
import pytest
import sorvela

Selection = sorvela.Selection
EMB = [[0.0], [1.0]]


def call(method, *args, **kwargs):
    return getattr(Selection(), method)(*args, **kwargs)


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("run_selection", ([0, 1],), {},
     "Selection.run_selection() missing 2 required positional arguments: "
     "'n_total_samples' and 'n_samples_to_select'"),
    ("run_selection", (), {},
     "Selection.run_selection() missing 3 required positional arguments: "
     "'preselected_indices', 'n_total_samples', and 'n_samples_to_select'"),
    ("add_weighting_strategy", (), {"strength": 1.0},
     "Selection.add_weighting_strategy() missing 1 required positional argument: 'weights'"),
    ("add_weighting_strategy", ([1.0], 1.0, 2.0), {},
     "Selection.add_weighting_strategy() takes 2 positional arguments but 3 were given"),
    ("add_diversifying_strategy", (EMB, 1.0, None, 4), {},
     "Selection.add_diversifying_strategy() takes from 2 to 3 positional arguments but 4 were given"),
    ("add_diversifying_strategy", (EMB, 1.0), {"strength": 2.0},
     "Selection.add_diversifying_strategy() got multiple values for argument 'strength'"),
    ("add_weighting_strategy", ([1.0],), {"strength": 1.0, "weight": 2.0},
     "Selection.add_weighting_strategy() got an unexpected keyword argument 'weight'"),
    # The first offending keyword decides.
    ("add_weighting_strategy", ([1.0],), {"bogus": 1, "weights": [2.0]},
     "Selection.add_weighting_strategy() got an unexpected keyword argument 'bogus'"),
    ("add_weighting_strategy", ([1.0],), {"weights": [2.0], "bogus": 1},
     "Selection.add_weighting_strategy() got multiple values for argument 'weights'"),
])
def test_binding_messages(method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(method, *args, **kwargs)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_constructor_binding():
    with pytest.raises(TypeError, match=r"^Selection\.__new__\(\) takes 0 positional arguments but 1 was given$"):
        Selection(1)
    with pytest.raises(TypeError, match=r"^Selection\.__new__\(\) got an unexpected keyword argument 'x'$"):
        Selection(x=1)


def test_keywords_and_omitted_optional_are_equivalent():
    results = []
    for kwargs in ({}, {"stopping_condition_minimum_distance": None}):
        selection = Selection()
        selection.add_diversifying_strategy(embeddings=[[0.0], [1.0], [3.0]], strength=1.0, **kwargs)
        results.append(selection.run_selection(n_samples_to_select=3, n_total_samples=3, preselected_indices=[]))
    assert results == [[0, 2, 1]] * 2


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 2.0


def weights_of(values):
    """The weights a weighting strategy ends up with, read back through the selection: with
    one candidate per weight and a huge strength, the order of choice sorts by weight."""
    selection = Selection()
    selection.add_weighting_strategy(values, 1.0)
    return selection.run_selection([], len(values), len(values))


@pytest.mark.parametrize("weights", [
    [1.0, 3.0, 2.0], (1.0, 3.0, 2.0), [1, 3, 2], [True, 3, 2], range(1, 4)[:1] and [1, 3, 2],
    np.array([1.0, 3.0, 2.0]), np.array([1, 3, 2], dtype=np.int8), array.array("f", [1, 3, 2]),
    [np.float32(1), np.float64(3), np.int64(2)], [Real(), 3, Index(1)],
])
def test_float_list_accepts_numbers_of_every_kind(weights):
    order = weights_of(weights)
    assert order == [1, 2, 0] or order == [1, 0, 2]


def test_bytes_convert_to_their_byte_values():
    assert weights_of(b"\x01\x03\x02") == [1, 2, 0]


def test_huge_float_becomes_infinity_not_an_error():
    # 1e39 is beyond float32 and rounds to +inf: ln(inf) wins the first step, and once it
    # is in the running sum every potential is inf, so the rest go by lowest index.
    assert weights_of([1.0, 1e39, 2.0]) == [1, 0, 2]


@pytest.mark.parametrize("method, args, exc, message, note", [
    ("add_weighting_strategy", ("abc", 1.0), TypeError, "Can't convert a string into a list", "weights"),
    ("add_diversifying_strategy", (["ab", "cd"], 1.0), TypeError, "Can't convert a string into a list",
     "embeddings"),
    ("add_diversifying_strategy", ({0: [1.0]}, 1.0), TypeError, "'dict' object is not an instance of 'Sequence'",
     "embeddings"),
    ("add_diversifying_strategy", (None, 1.0), TypeError, "'None' is not an instance of 'Sequence'", "embeddings"),
    ("add_diversifying_strategy", ((x for x in [[1.0]]), 1.0), TypeError,
     "'generator' object is not an instance of 'Sequence'", "embeddings"),
    ("add_diversifying_strategy", ([[1.0], 5], 1.0), TypeError, "'int' object is not an instance of 'Sequence'",
     "embeddings"),
    ("add_weighting_strategy", ({1.0}, 1.0), TypeError, "'set' object is not an instance of 'Sequence'", "weights"),
    ("add_weighting_strategy", ([10**400], 1.0), OverflowError, None, "weights"),
    ("add_weighting_strategy", (["1.0"], 1.0), TypeError, None, "weights"),
    ("add_weighting_strategy", ([1.0], "1"), TypeError, None, "strength"),
    ("add_weighting_strategy", ([1.0], None), TypeError, None, "strength"),
    ("add_diversifying_strategy", (EMB, 1.0, "x"), TypeError, None, "stopping_condition_minimum_distance"),
    ("run_selection", ([-1], 1, 1), OverflowError, None, "preselected_indices"),
    ("run_selection", ([2**64], 1, 1), OverflowError, None, "preselected_indices"),
    ("run_selection", (range(2**64), 1, 1), OverflowError, None, "preselected_indices"),  # from len()
    ("run_selection", ([1.0], 1, 1), TypeError, None, "preselected_indices"),
    ("run_selection", ([], 2.0, 1), TypeError, None, "n_total_samples"),
    ("run_selection", ([], -1, 1), OverflowError, None, "n_total_samples"),
    ("run_selection", ([], 1, Index(-1)), OverflowError, None, "n_samples_to_select"),
    ("run_selection", ([], 1, "1"), TypeError, None, "n_samples_to_select"),
    ("add_subpart_diversifying_strategy", (EMB, [[0], [1.5]], 1.0), TypeError, None, "sample_to_subpart_indices"),
    ("add_subpart_diversifying_strategy", (EMB, [0, 1], 1.0), TypeError,
     "'int' object is not an instance of 'Sequence'", "sample_to_subpart_indices"),
    # Only the first failing argument is reported.
    ("run_selection", ("x", -1, "y"), TypeError, "Can't convert a string into a list", "preselected_indices"),
])
def test_conversion_failures_carry_the_parameter_note(method, args, exc, message, note):
    with pytest.raises(exc) as info:
        call(method, *args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("value, expected", [
    (True, [0]), (Index(2), [0, 1]), (np.int64(2), [0, 1]), (np.uint8(1), [0]),
])
def test_counts_accept_integers_and_index_objects(value, expected):
    assert Selection().run_selection([], 5, value) == expected


def test_index_lists_accept_arrays_and_tuples():
    assert Selection().run_selection(np.array([3, 1]), 5, 3) == [3, 1, 0]
    assert Selection().run_selection((4,), 5, 2) == [4, 0]


def test_sequence_errors_raised_inside_iteration_propagate():
    class Broken:
        def __len__(self):
            raise ValueError("no length")  # only a capacity hint: ignored

        def __getitem__(self, i):
            if i == 2:
                raise KeyError("boom")
            return float(i)

    with pytest.raises(KeyError) as info:
        Selection().add_weighting_strategy(Broken(), 1.0)
    assert info.value.__notes__ == ["while processing 'weights'"]


@pytest.mark.parametrize("method, args", [
    ("run_selection", (range(2**62), 1, 1)),
    ("add_diversifying_strategy", (range(2**62), 1.0)),
])
def test_a_length_beyond_memory_fails_at_once(method, args):
    with pytest.raises(MemoryError):
        call(method, *args)


def test_result_is_a_list_of_python_ints():
    result = Selection().run_selection([2**63], 1, 1)
    assert result == [2**63] and type(result) is list and type(result[0]) is int
