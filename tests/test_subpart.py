"""Samples made of several objects: the subpart similarity, typicality and diversifying
strategies, checked through the choices they make."""

import pytest
import sorvela

Selection = sorvela.Selection
OBJECTS = [[0.0], [1.0], [3.0]]  # typicalities with K = 1: 0.4724, 0.4724, 0.2231


def run(setup, preselected=(), n_total=3, n_select=3):
    selection = Selection()
    setup(selection)
    return selection.run_selection(list(preselected), n_total, n_select)


def test_similarity_takes_the_best_object_of_each_sample():
    # Similarities of the keys against the query [0]: 1.0, 0.472, 0.105.
    mapping = [[2], [1, 2], [0, 2]]
    assert run(lambda s: s.add_subpart_similarity_strategy(OBJECTS, [[0.0]], mapping, 1.0)) == [2, 1, 0]


@pytest.mark.parametrize("threshold, expected", [
    (None, [1, 0, 2]),  # means 0.2231, 0.4724 and an empty sample at 0
    (0.3, [1]),         # then 0.3 + 0.945 > 0.2231 + 0.945: the second pick stops the run
    (0.2, [1, 0, 2]),   # the empty sample never stops the run
])
def test_typicality_ranks_by_mean_and_stops_below_the_threshold(threshold, expected):
    mapping = [[2], [0, 1], []]
    assert run(lambda s: s.add_subpart_typicality_strategy(OBJECTS, mapping, 1.0, 1, threshold)) == expected


def test_repeated_object_counts_twice_in_the_mean():
    # [0, 2, 2] averages 0.4724, 0.2231, 0.2231 = 0.306 < [1, 2] at 0.348
    mapping = [[0, 2, 2], [1, 2]]
    assert run(lambda s: s.add_subpart_typicality_strategy(OBJECTS, mapping, 1.0, 1), n_total=2, n_select=1) == [1]


@pytest.mark.parametrize("minimum_distance, expected", [
    (None, [0, 2, 1]),
    (1.2, [0, 2]),   # third step: 0.72 + 33.5 > 0.5 + 33.5
    (0.9, [0, 2, 1]),
])
def test_diversifying_uses_the_mean_object_distance(minimum_distance, expected):
    objects = [[0.0], [1.0], [3.0], [10.0]]
    mapping = [[0], [1], [2, 3]]
    assert run(lambda s: s.add_subpart_diversifying_strategy(objects, mapping, 1.0, minimum_distance)) == expected


def test_a_single_sample_mapping_is_broadcast(panic_exception):
    result = run(lambda s: s.add_subpart_similarity_strategy(OBJECTS, [[0.0]], [[0, 1]], 1.0), n_select=1)
    assert result == [0]


@pytest.mark.parametrize("add", [
    lambda s: s.add_subpart_similarity_strategy(OBJECTS, [[0.0]], [[0], [7], [1]], 1.0),
    lambda s: s.add_subpart_diversifying_strategy(OBJECTS, [[0], [7], [1]], 1.0),
])
def test_unknown_objects_are_accepted_and_fail_the_first_step(add, panic_exception):
    selection = Selection()
    add(selection)
    with pytest.raises(panic_exception, match="index out of bounds: the len is 3 but the index is 7"):
        selection.run_selection([], 3, 1)


def test_unknown_object_of_a_preselected_sample_fails_when_informed(panic_exception):
    selection = Selection()
    selection.add_subpart_similarity_strategy(OBJECTS, [[0.0]], [[0], [1, 7]], 1.0)
    with pytest.raises(panic_exception, match=r"^The index of the selected_sample \(7\) is bigger than the "
                                              r"number of samples \(3\)$"):
        selection.run_selection([1], 2, 2)


def test_sample_index_checks(panic_exception):
    selection = Selection()
    selection.add_subpart_typicality_strategy(OBJECTS, [[0], [1]], 1.0, 1)
    with pytest.raises(panic_exception, match=r"^The index of the selected_sample \(2\) is bigger than the "
                                              r"number of samples \(2\)$"):
        selection.run_selection([2], 3, 3)


@pytest.mark.parametrize("args, message", [
    (([[1.0]], [[0]], 1.0, 0), "At least two embeddings are required"),
    (([[1.0, 2.0], [1.0, 2.0, 3.0]], [[0]], 1.0, 0), "num_nearest_neighbors must be positive"),
    (([[1.0, 2.0], [1.0, 2.0, 3.0]], [[0]], 1.0, 1), "Embeddings must have equal dimensions"),
    ((OBJECTS, [[0], [3]], 1.0, 1), "Object index is out of bounds"),
])
def test_typicality_checks_in_order(args, message):
    with pytest.raises(ValueError) as info:
        Selection().add_subpart_typicality_strategy(*args)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("keys, queries, message", [
    ([], [], "Empty list of key_embeddings is not supported"),
    ([], [[1.0]], "Empty list of key_embeddings is not supported"),
    ([[1.0]], [], "Empty list of query_embeddings is not supported"),
])
def test_similarity_checks(keys, queries, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Selection().add_subpart_similarity_strategy(keys, queries, [[0]], 1.0)


@pytest.mark.parametrize("add, message", [
    (lambda s: s.add_subpart_similarity_strategy([[1.0, 2.0]], [[1.0, 2.0], [1.0]], [[0]], 1.0),
     r"IncompatibleShape \(row 1 has 1 values, the first row has 2\)"),
    (lambda s: s.add_subpart_similarity_strategy([[1.0, 2.0], [1.0]], [[1.0, 2.0]], [[0]], 1.0),
     r"^inputs 1 x 2 and 1 are not compatible for matrix multiplication$"),
    (lambda s: s.add_subpart_diversifying_strategy([[1.0, 2.0], [1.0]], [[0]], 1.0), "IncompatibleShape"),
])
def test_matrices_of_the_wrong_shape_panic_and_add_nothing(add, message, panic_exception):
    selection = Selection()
    with pytest.raises(panic_exception, match=message):
        add(selection)
    assert selection.run_selection([], 3, 3) == [0, 1, 2]


def test_failed_adder_adds_nothing():
    selection = Selection()
    with pytest.raises(ValueError):
        selection.add_subpart_typicality_strategy(OBJECTS, [[0], [5]], 1.0, 1)
    assert selection.run_selection([], 3, 3) == [0, 1, 2]


SUBPART_DOCS = {
    "add_subpart_diversifying_strategy": (
        "($self, embeddings, sample_to_subpart_indices, strength, stopping_condition_minimum_distance=None)",
        "Add a subpart diversifying strategy (object-level embeddings, sample-level selection).\n\n"
        "When ranking candidate samples, each sample's score is the *mean* diversity/distance of its\n"
        "objects, evaluating overall sample diversity. When a sample is selected (or preselected),\n"
        "all of its objects are informed into the underlying diversifying strategy, updating\n"
        "minimum distances to all objects contained in the selected sample.\n\n"
        "# Arguments\n"
        "* `embeddings` - Object-level embeddings\n"
        "* `sample_to_subpart_indices` - For each sample, indices of its objects\n"
        "* `strength` - Strength multiplier for this strategy\n"
        "* `stopping_condition_minimum_distance` - Optional minimum distance stopping condition",
    ),
    "add_subpart_typicality_strategy": (
        "($self, embeddings, sample_to_subpart_indices, strength, num_nearest_neighbors, "
        "stopping_condition_minimum_typicality=None)",
        "Select samples by mean object typicality. All objects of selected or preselected samples\n"
        "contribute to accumulated scores. Empty samples score zero and do not trigger stopping.\n"
        "`num_nearest_neighbors` excludes self, must be positive, and is capped at N - 1.\n"
        "Requires at least two equally sized embeddings and valid object indices in the mapping.\n"
        "`strength` multiplies the log potential when combining strategies. Selection stops if the\n"
        "chosen sample's mean typicality is below `stopping_condition_minimum_typicality`.",
    ),
}


def test_subpart_docstrings():
    for name, (signature, doc) in SUBPART_DOCS.items():
        method = getattr(Selection, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc
    similarity = Selection.add_subpart_similarity_strategy
    assert similarity.__text_signature__ == "($self, key_embeddings, query_embeddings, sample_to_subpart_indices, strength)"
    lines = similarity.__doc__.split("\n")
    assert lines[0] == "Add a subpart similarity strategy (object-level embeddings, sample-level selection)."
    assert lines[2] == "When ranking candidate samples, each sample's score is the *maximum* similarity among its"
    assert lines[6].startswith("(") and lines[6].endswith(")")
    assert lines[-5:] == ["# Arguments",
                          "* `key_embeddings` - Object-level candidate embeddings",
                          "* `query_embeddings` - Embeddings to compare the candidate objects against",
                          "* `sample_to_subpart_indices` - For each sample, indices of its objects",
                          "* `strength` - Strength multiplier for this strategy"]
