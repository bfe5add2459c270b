// The Python class Selection: greedy sample selection from any number of strategies.
// Each method converts its arguments, checks them and hands the values to the
// instance's CombinationSelection.

#include "entry.hpp"
#include "errors.hpp"
#include "selection_params.hpp"
#include "selection/combination_selection.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

using Record = CombinationSelection;

// An empty parameter list: a Selection starts without settings, and everything it works with
// arrives through the adders.
constexpr Signature kNew{"Selection.__new__()", {}};

// The parameter tables of these four signatures are shared with SelectionShard, so a change to one
// changes both classes. A parameter's position in its table is the index the method body reads it
// by: strength is entry 1 of kWeighting and is read as a.real(1). Reordering a table therefore
// means renumbering the reads in both classes.
constexpr Signature kWeighting{"Selection.add_weighting_strategy()", selection_params::kWeighting};
constexpr Signature kDiversifying{"Selection.add_diversifying_strategy()", selection_params::kDiversifying};
constexpr Signature kBalancing{"Selection.add_balancing_strategy()", selection_params::kBalancing};
constexpr Signature kSubpartDiversifying{"Selection.add_subpart_diversifying_strategy()",
                                         selection_params::kSubpartDiversifying};

// Kept apart from the shared tables because SelectionShard's method of the same name takes
// finished scores where this one takes two embedding matrices. Strength is therefore index 3 here
// and index 2 there.
constexpr Param kSubpartSimilarityParams[] = {{"key_embeddings", Kind::Matrix},
                                              {"query_embeddings", Kind::Matrix},
                                              {"sample_to_subpart_indices", Kind::IndexLists},
                                              {"strength", Kind::Float}};
constexpr Signature kSubpartSimilarity{"Selection.add_subpart_similarity_strategy()", kSubpartSimilarityParams};

// The neighbour count at index 3 has no counterpart in SelectionShard's table, so the optional
// threshold is index 4 here and index 3 there.
constexpr Param kSubpartTypicalityParams[] = {{"embeddings", Kind::Matrix},
                                              {"sample_to_subpart_indices", Kind::IndexLists},
                                              {"strength", Kind::Float},
                                              {"num_nearest_neighbors", Kind::Count},
                                              {"stopping_condition_minimum_typicality", Kind::OptionalFloat}};
constexpr Signature kSubpartTypicality{"Selection.add_subpart_typicality_strategy()", kSubpartTypicalityParams};

// Both counts are plain numbers of the same kind, so swapping these two entries would still
// convert and only change the meaning of positional calls.
constexpr Param kRunParams[] = {{"preselected_indices", Kind::IndexList},
                                {"n_total_samples", Kind::Count},
                                {"n_samples_to_select", Kind::Count}};
constexpr Signature kRun{"Selection.run_selection()", kRunParams};

// The lambda ignores its Arguments because kNew declares none. The new record has no strategies
// yet.
PyObject* selection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct<Record>(type, args, kwargs, kNew, [](Arguments&) { return std::make_unique<Record>(); });
}

// The number of weights is not compared with a sample count here, since this class first receives
// one in run_selection. SelectionShard knows its rows from the start and does compare.
PyObject* add_weighting_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kWeighting, Access::Exclusive, [](Record& s, Arguments& a) {
        s.add_weighting_strategy(a.float_list(0), a.real(1));
        return none();
    });
}

// Uneven rows panic inside equal_rows, before the strategy is added, so a failed call leaves the
// selection as it was. The threshold stays an optional all the way through: leaving it out is
// different from passing 0.
PyObject* add_diversifying_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kDiversifying, Access::Exclusive, [](Record& s, Arguments& a) {
        s.add_diversifying_strategy(equal_rows(a.matrix(0)), a.real(1), a.optional_real(2));
        return none();
    });
}

PyObject* add_balancing_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kBalancing, Access::Exclusive, [](Record& s, Arguments& a) {
        // The matrix is built first because its width is the number of classes that check_target
        // compares the target with. An empty or uneven matrix therefore fails before the target is
        // looked at.
        Matrix class_matrix = class_distributions(a.matrix(0));
        std::vector<float> target = a.float_list(1);
        const float strength = a.real(2);
        // This must come before the moves below, which give up both values it reads. Rows of 3
        // classes with a target of 2 values stop here.
        check_target(class_matrix, target);
        s.add_balancing_strategy(std::move(class_matrix), std::move(target), strength);
        return none();
    });
}

// The rows of the matrix are objects, not samples. The index lists tie the two together with one
// list for each sample, so the number of rows and the number of lists may differ: lists [0, 2] and
// [1] describe two samples made of three objects.
PyObject* add_subpart_diversifying_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kSubpartDiversifying, Access::Exclusive, [](Record& s, Arguments& a) {
        s.add_subpart_diversifying_strategy(equal_rows(a.matrix(0)), a.index_lists(1), a.real(2),
                                            a.optional_real(3));
        return none();
    });
}

PyObject* add_subpart_similarity_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kSubpartSimilarity, Access::Exclusive, [](Record& s, Arguments& a) {
        // Reading into locals takes the arguments in parameter order. Inside one function call C++
        // would leave the order of evaluation open.
        EmbeddingRows keys = a.matrix(0);
        EmbeddingRows queries = a.matrix(1);
        IndexLists samples = a.index_lists(2);
        const float strength = a.real(3);
        // Without this test an empty key list would get through, as the width loop in query_matrix
        // has nothing to compare and equal_rows accepts no rows.
        check_keys(keys);
        // The keys are only borrowed here and must still hold their rows, so their own move has to
        // wait until the next statement. Two queries of width 4 and a key of width 3 panic with
        // "inputs 2 x 4 and 3".
        Matrix query_embeddings = query_matrix(keys, std::move(queries));
        // Cannot panic over uneven rows at this point, because query_matrix has compared every key
        // with the query width.
        const Matrix key_embeddings = equal_rows(std::move(keys));  // as wide as the queries
        s.add_subpart_similarity_strategy(key_embeddings, std::move(query_embeddings), std::move(samples),
                                          strength);
        return none();
    });
}

PyObject* add_subpart_typicality_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kSubpartTypicality, Access::Exclusive, [](Record& s, Arguments& a) {
        EmbeddingRows embeddings = a.matrix(0);
        IndexLists samples = a.index_lists(1);
        const float strength = a.real(2);
        const std::uint64_t k = a.count(3);
        const std::optional<float> threshold = a.optional_real(4);
        // The lists are lent to the check and moved only in the next statement, so the object
        // indices are tested against the number of embeddings before the strategy sees them. A
        // count of zero is refused here too. Any other count goes on unchanged, even one larger
        // than the number of embeddings.
        Matrix objects = subpart_typicality_embeddings(std::move(embeddings), samples, k);
        s.add_subpart_typicality_strategy(std::move(objects), std::move(samples), strength, k, threshold);
        return none();
    });
}

// Exclusive access, as for the adders: the run works on the same CombinationSelection that they
// fill. Both counts go to select as given, without a check in this method.
PyObject* run_selection(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kRun, Access::Exclusive, [](Record& s, Arguments& a) {
        const std::vector<std::uint64_t> preselected = a.index_list(0);
        const std::uint64_t n_total_samples = a.count(1);
        const std::uint64_t n_samples_to_select = a.count(2);
        return int_list(s.select(preselected, n_total_samples, n_samples_to_select));
    });
}

// ---------------------------------------------------------------------------------------
// Docstrings

constexpr const char kClassDoc[] =
    "Selection()\n--\n\n"
    "Python wrapper for the Selection class.\n\n"
    "This class is the Python interface to the native implementation of the sample selection algorithms.";

// CPython takes the text before the "--" line as the method's signature, shows it through
// __text_signature__ and leaves it out of __doc__. That works only while the text starts with the
// exact method name and the marker keeps its form, so a renamed method needs its docstring renamed
// as well.
constexpr const char kWeightingDoc[] =
    "add_weighting_strategy($self, weights, strength)\n--\n\n"
    "Add a weighting strategy to the selection.\n\n"
    "# Arguments\n"
    "* `weights` - List of base weights for each sample\n"
    "* `strength` - Strength multiplier for this strategy";

// The "=None" is what help() and inspect display. Whether the argument may be left out is decided
// by its kind in kDiversifying, so the two have to be kept in step.
constexpr const char kDiversifyingDoc[] =
    "add_diversifying_strategy($self, embeddings, strength, stopping_condition_minimum_distance=None)\n--\n\n"
    "Add a diversifying strategy to the selection.\n\n"
    "# Arguments\n"
    "* `embeddings` - Vector of embeddings for all samples\n"
    "* `strength` - Strength multiplier for this strategy\n"
    "* `stopping_condition_minimum_distance` - When a sample would be closer than this to\n"
    "  already selected samples, selection stops. `None` disables the stopping condition.";

// The names and their order repeat kBalancing by hand. Nothing compares the two, so a change to
// the table has to be copied here.
constexpr const char kBalancingDoc[] =
    "add_balancing_strategy($self, class_distributions, target, strength)\n--\n\n"
    "Add a balancing strategy to the selection.\n\n"
    "# Arguments\n"
    "* `class_distributions` - For each sample, a list of probabilities of it belonging to a class\n"
    "* `target` - Target distribution for the classes\n"
    "* `strength` - Strength multiplier for this strategy";

// Adjacent literals are joined without a separator, so the signature stays one line although it is
// written in two pieces. The space after "strength," belongs to the first piece.
constexpr const char kSubpartDiversifyingDoc[] =
    "add_subpart_diversifying_strategy($self, embeddings, sample_to_subpart_indices, strength, "
    "stopping_condition_minimum_distance=None)\n--\n\n"
    "Add a subpart diversifying strategy (object-level embeddings, sample-level selection).\n\n"
    "When ranking candidate samples, each sample's score is the *mean* diversity/distance of its\n"
    "objects, evaluating overall sample diversity. When a sample is selected (or preselected),\n"
    "all of its objects are informed into the underlying diversifying strategy, updating\n"
    "minimum distances to all objects contained in the selected sample.\n\n"
    "# Arguments\n"
    "* `embeddings` - Object-level embeddings\n"
    "* `sample_to_subpart_indices` - For each sample, indices of its objects\n"
    "* `strength` - Strength multiplier for this strategy\n"
    "* `stopping_condition_minimum_distance` - Optional minimum distance stopping condition";

// The two matrix arguments are not interchangeable: the index lists count rows of the first one,
// the keys, and a mismatch of widths is reported with the shape of the second.
constexpr const char kSubpartSimilarityDoc[] =
    "add_subpart_similarity_strategy($self, key_embeddings, query_embeddings, sample_to_subpart_indices, "
    "strength)\n--\n\n"
    "Add a subpart similarity strategy (object-level embeddings, sample-level selection).\n\n"
    "When ranking candidate samples, each sample's score is the *maximum* similarity among its\n"
    "objects (favoring samples with at least one strong match without penalizing other objects).\n"
    "When a sample is selected (or preselected), all of its objects are informed into the\n"
    "underlying similarity strategy, accumulating their similarities into the selected state\n"
    "(This keeps the joint dynamics of several strategies the same as in the earlier implementation.)\n\n"
    "# Arguments\n"
    "* `key_embeddings` - Object-level candidate embeddings\n"
    "* `query_embeddings` - Embeddings to compare the candidate objects against\n"
    "* `sample_to_subpart_indices` - For each sample, indices of its objects\n"
    "* `strength` - Strength multiplier for this strategy";

// The stated requirements are the checks of subpart_typicality_embeddings: two embeddings, a
// positive count, equal sizes and object indices within range, tested in that order and each a
// ValueError.
constexpr const char kSubpartTypicalityDoc[] =
    "add_subpart_typicality_strategy($self, embeddings, sample_to_subpart_indices, strength, "
    "num_nearest_neighbors, stopping_condition_minimum_typicality=None)\n--\n\n"
    "Select samples by mean object typicality. All objects of selected or preselected samples\n"
    "contribute to accumulated scores. Empty samples score zero and do not trigger stopping.\n"
    "`num_nearest_neighbors` excludes self, must be positive, and is capped at N - 1.\n"
    "Requires at least two equally sized embeddings and valid object indices in the mapping.\n"
    "`strength` multiplies the log potential when combining strategies. Selection stops if the\n"
    "chosen sample's mean typicality is below `stopping_condition_minimum_typicality`.";

constexpr const char kRunDoc[] =
    "run_selection($self, preselected_indices, n_total_samples, n_samples_to_select)\n--\n\n"
    "Run the selection algorithm.\n\n"
    "# Arguments\n"
    "* `preselected_indices` - List of already selected sample indices\n"
    "* `n_total_samples` - Total number of samples available\n"
    "* `n_samples_to_select` - Total number of samples to return, including preselected samples\n\n"
    "# Returns\n"
    "A list of selected sample indices";

// CPython reads this table until the entry with a null name, so that entry must stay last. The
// method objects keep pointing into the table, which is why it has static storage.
PyMethodDef g_methods[] = {
    keywords_method("add_weighting_strategy", add_weighting_strategy, kWeightingDoc),
    keywords_method("add_diversifying_strategy", add_diversifying_strategy, kDiversifyingDoc),
    keywords_method("add_balancing_strategy", add_balancing_strategy, kBalancingDoc),
    keywords_method("add_subpart_diversifying_strategy", add_subpart_diversifying_strategy, kSubpartDiversifyingDoc),
    keywords_method("add_subpart_similarity_strategy", add_subpart_similarity_strategy, kSubpartSimilarityDoc),
    keywords_method("add_subpart_typicality_strategy", add_subpart_typicality_strategy, kSubpartTypicalityDoc),
    keywords_method("run_selection", run_selection, kRunDoc),
    {nullptr, nullptr, 0, nullptr},
};

// The slots are untyped pointers, hence the casts, and the compiler cannot notice a function
// placed under the wrong slot. The allocation in selection_new and the release in dealloc must
// name the same Record. The zero entry ends the list.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(selection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Record>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

// Outside the unnamed namespace because module.cpp takes its address. The basic size covers the
// whole Instance, Python header and record together. Without Py_TPFLAGS_BASETYPE, Python code
// cannot subclass the type.
PyType_Spec selection_spec = {
    "Selection",
    sizeof(Instance<Record>),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace sorvela::py
