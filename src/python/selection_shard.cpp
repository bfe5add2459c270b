// The class _sorvela_shards.SelectionShard: one shard of a greedy selection over rows held
// in parts. Each shard holds its own rows of every strategy; a step asks every shard for
// its best candidate (propose), the driver takes the best of those, and the shard that
// holds it takes it by index while every other shard takes its record. Every shard then
// holds the state that one Selection over all rows would hold on its rows, so the picks
// are the same, bit for bit, for any number of shards.

#include <stdexcept>
#include <string>

#include "entry.hpp"
#include "errors.hpp"
#include "selection_params.hpp"
#include "selection/combination_selection.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

// The state of one shard has two lifetimes. The selection gathers strategies and everything they
// have been told for as long as the object lives, while the mask covers a single run and is
// emptied by begin_run.
struct ShardRecord {
    // Used only when writing a sample record, where it goes along with the index.
    std::uint64_t shard;
    // Fixed at construction. The adders require exactly this many samples, and it bounds every
    // index passed to take and sample_record.
    std::uint64_t rows;
    CombinationSelection selection;
    std::vector<std::uint64_t> masked;  // this run's picks among the rows, sorted
};

using Record = ShardRecord;

// Both are plain counts, so a swapped pair converts without complaint and shows only when an adder
// compares its rows.
constexpr Param kNewParams[] = {{"shard", Kind::Count}, {"rows", Kind::Count}};
constexpr Signature kNew{"SelectionShard.__new__()", kNewParams};

// These four reuse the parameter tables of Selection, so both classes accept the same keywords.
// Only the method name in front differs.
constexpr Signature kWeighting{"SelectionShard.add_weighting_strategy()", selection_params::kWeighting};
constexpr Signature kDiversifying{"SelectionShard.add_diversifying_strategy()", selection_params::kDiversifying};
constexpr Signature kBalancing{"SelectionShard.add_balancing_strategy()", selection_params::kBalancing};
constexpr Signature kSubpartDiversifying{"SelectionShard.add_subpart_diversifying_strategy()",
                                         selection_params::kSubpartDiversifying};

// One finished score for each object replaces the key and query matrices of Selection's method, so
// strength moves to index 2.
constexpr Param kSubpartSimilarityParams[] = {{"similarities", Kind::FloatList},
                                              {"sample_to_subpart_indices", Kind::IndexLists},
                                              {"strength", Kind::Float}};
constexpr Signature kSubpartSimilarity{"SelectionShard.add_subpart_similarity_strategy()",
                                       kSubpartSimilarityParams};

// No neighbour count: it matters only while typicalities are computed, and here they arrive
// finished. The threshold is therefore index 3, where Selection's table has it at 4.
constexpr Param kSubpartTypicalityParams[] = {{"typicalities", Kind::FloatList},
                                              {"sample_to_subpart_indices", Kind::IndexLists},
                                              {"strength", Kind::Float},
                                              {"stopping_condition_minimum_typicality", Kind::OptionalFloat}};
constexpr Signature kSubpartTypicality{"SelectionShard.add_subpart_typicality_strategy()",
                                       kSubpartTypicalityParams};

// Shared by take and sample_record, which both name one of the shard's own rows.
constexpr Param kIndexParams[] = {{"index", Kind::Count}};
constexpr Signature kTake{"SelectionShard.take()", kIndexParams};
constexpr Signature kSampleRecord{"SelectionShard.sample_record()", kIndexParams};

constexpr Param kRecordParams[] = {{"record", Kind::Bytes}};
constexpr Signature kTakeRecord{"SelectionShard.take_record()", kRecordParams};

// Demands equality, since too many rows are as wrong as too few. Five weights for a shard of four
// rows give "weights has 5 rows; the shard has 4".
void check_rows(const Record& r, std::size_t rows, const char* what) {
    if (rows != r.rows) {
        raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(rows) + " rows; the shard has " +
                                    std::to_string(r.rows));
    }
}

// Valid indices run from 0 to rows - 1, so a shard without rows refuses every index. The index
// counts within this shard, not over all rows.
void check_index(const Record& r, std::uint64_t index) {
    if (index >= r.rows) {
        raise(PyExc_IndexError,
              "index " + std::to_string(index) + " is not a row of the shard's " + std::to_string(r.rows));
    }
}

// A mapping of the shard's samples to its objects: one list a sample, every object held.
void check_mapping(const Record& r, const IndexLists& samples, std::size_t objects) {
    // The number of lists is compared first, then each object index. With two rows, the lists [0,
    // 2] and [1] pass for three objects; for two objects, object 2 is reported. An empty list is
    // accepted, and so is an object named by several samples.
    check_rows(r, samples.size(), "sample_to_subpart_indices");
    for (std::uint64_t o : samples.values) {
        if (o >= objects) {
            raise(PyExc_ValueError, "sample_to_subpart_indices names object " + std::to_string(o) +
                                        "; the shard holds " + std::to_string(objects));
        }
    }
}

// The row count is set before any strategy exists, so every adder has something to check against.
// Zero rows are accepted here.
PyObject* shard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct<Record>(type, args, kwargs, kNew, [](Arguments& a) {
        auto record = std::make_unique<Record>();
        record->shard = a.count(0);
        record->rows = a.count(1);
        return record;
    });
}

PyObject* add_weighting_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kWeighting, Access::Exclusive, [](Record& r, Arguments& a) {
        std::vector<float> weights = a.float_list(0);
        // The length is read before the weights are moved away, and a mismatch leaves the
        // selection without a new strategy.
        check_rows(r, weights.size(), "weights");
        r.selection.add_weighting_strategy(std::move(weights), a.real(1));
        return none();
    });
}

PyObject* add_diversifying_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kDiversifying, Access::Exclusive, [](Record& r, Arguments& a) {
        // Equal width is tested before the row count, so a list with both faults panics rather
        // than raising ValueError. A shard without rows can pass an empty list, which becomes a 0
        // x 0 matrix and matches its zero rows.
        Matrix embeddings = equal_rows(a.matrix(0));
        check_rows(r, embeddings.rows, "embeddings");
        r.selection.add_diversifying_strategy(std::move(embeddings), a.real(1), a.optional_real(2));
        return none();
    });
}

PyObject* add_balancing_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kBalancing, Access::Exclusive, [](Record& r, Arguments& a) {
        Matrix class_matrix = class_distributions(a.matrix(0));
        std::vector<float> target = a.float_list(1);
        const float strength = a.real(2);
        // Comes before check_target, so a matrix with the wrong number of rows is a ValueError
        // even when the target has the wrong length too. Both checks read the matrix and must
        // precede its move.
        check_rows(r, class_matrix.rows, "class_distributions");
        check_target(class_matrix, target);
        r.selection.add_balancing_strategy(std::move(class_matrix), std::move(target), strength);
        return none();
    });
}

PyObject* add_subpart_diversifying_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kSubpartDiversifying, Access::Exclusive, [](Record& r, Arguments& a) {
        Matrix objects = equal_rows(a.matrix(0));
        IndexLists samples = a.index_lists(1);
        const float strength = a.real(2);
        // The matrix holds objects, so its row count is passed as the object limit and is not
        // compared with the shard's rows. A shard of 3 samples may hold 7 objects, but it needs
        // exactly 3 lists.
        check_mapping(r, samples, objects.rows);
        r.selection.add_subpart_diversifying_strategy(std::move(objects), std::move(samples), strength,
                                                      a.optional_real(3));
        return none();
    });
}

PyObject* add_subpart_similarity_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kSubpartSimilarity, Access::Exclusive, [](Record& r, Arguments& a) {
        std::vector<float> similarities = a.float_list(0);
        IndexLists samples = a.index_lists(1);
        // The number of scores is the number of objects held here. The list indices therefore
        // count within this shard's part of the scores, not over all objects.
        check_mapping(r, samples, similarities.size());
        r.selection.add_subpart_similarity_scores(std::move(similarities), std::move(samples), a.real(2));
        return none();
    });
}

PyObject* add_subpart_typicality_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kSubpartTypicality, Access::Exclusive, [](Record& r, Arguments& a) {
        std::vector<float> typicalities = a.float_list(0);
        IndexLists samples = a.index_lists(1);
        const float strength = a.real(2);
        // A typicality must exist for every object that a list names. The check reads both
        // containers, so it stands before the moves.
        check_mapping(r, samples, typicalities.size());
        r.selection.add_subpart_typicality_scores(std::move(typicalities), std::move(samples), strength,
                                                  a.optional_real(3));
        return none();
    });
}

// Empties the mask and leaves the selection alone: samples taken in an earlier run still influence
// the strategies but are no longer masked. CPython passes null as the second parameter of a method
// without arguments, so it stays unnamed.
PyObject* begin_run(PyObject* self, PyObject*) {
    return call_no_args<Record>(self, Access::Exclusive, [](Record& r) {
        r.masked.clear();
        return none();
    });
}

PyObject* take(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kTake, Access::Exclusive, [](Record& r, Arguments& a) {
        const std::uint64_t index = a.count(0);
        // Has to run before the selection is touched, so that a bad index changes neither the
        // strategies nor the mask.
        check_index(r, index);
        r.selection.take(index);
        // The index joins the mask after the strategies have been told, so an exception from them
        // leaves the mask as it was. From here on propose passes it along as already picked. If
        // the mask is {2, 7}, taking 5 makes it {2, 5, 7}.
        add_to_mask(r.masked, index);
        return none();
    });
}

// The mask stays untouched because the sample belongs to another shard and has no row here.
// Masking its index would hide an unrelated row of this shard.
PyObject* take_record(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kTakeRecord, Access::Exclusive, [](Record& r, Arguments& a) {
        const std::vector<std::byte> record = a.bytes(0);
        try {
            r.selection.take_record(record);
        } catch (const std::invalid_argument& e) {
            raise(PyExc_ValueError, e.what());
        }
        return none();
    });
}

PyObject* sample_record(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Shared access, unlike the other methods of this class: the record is written from the
    // sample's data, and this method changes neither the mask nor the strategies.
    return call<Record>(self, args, kwargs, kSampleRecord, Access::Shared, [](Record& r, Arguments& a) {
        const std::uint64_t index = a.count(0);
        check_index(r, index);
        const std::vector<std::byte> record = r.selection.sample_record(r.shard, index);
        // The bytes object gets its own copy of the data, so the local vector may go out of scope
        // on return.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record.data()),
                                         static_cast<Py_ssize_t>(record.size()));
    });
}

// Only makes an offer: the candidate is not masked until take is called with its index. If shard 0
// offers 0.5 and shard 1 offers 0.7, the driver calls take on shard 1 and hands shard 1's
// sample_record to take_record on shard 0.
PyObject* propose(PyObject* self, PyObject*) {
    // Exclusive: scoring makes the best candidate's waiting diversifying picks exact.
    return call_no_args<Record>(self, Access::Exclusive, [](Record& r) -> PyObject* {
        const CombinationSelection::Proposal p = r.selection.propose(r.rows, r.masked);
        // Tested before the other fields are used, as an empty proposal has no candidate. The
        // driver receives None and passes over this shard.
        if (p.empty) return none();
        // A 32-bit float fits into a double exactly, so comparing the scores of different shards
        // in Python loses nothing. NaN travels as a separate flag because it compares false with
        // every number and could be missed in a search for the highest score. The format's "O"
        // adds a reference to each of the two booleans, so borrowed ones are enough here.
        return Py_BuildValue("(dKOO)", static_cast<double>(p.score), static_cast<unsigned long long>(p.index),
                             p.has_nan ? Py_True : Py_False, p.stops ? Py_True : Py_False);
    });
}

// The rule for ties matters to the driver. Each shard sees only its own rows, so equal scores in
// two shards can be settled only outside, by the lower shard. This gives the lowest overall row as
// long as the shards are numbered in row order.
constexpr const char kClassDoc[] =
    "SelectionShard(shard, rows)\n--\n\n"
    "One shard of a selection over rows held in parts: `rows` samples, the shard numbered\n"
    "`shard`. Every shard of a selection gets the same strategies in the same order, each\n"
    "with the shard's own rows (the adders take what Selection's adders take, for the\n"
    "shard's samples; the subpart similarity and typicality strategies take the objects'\n"
    "scores, computed over all objects). A step is: propose() on every shard; the best\n"
    "proposal (highest score, then lowest shard, the shards in order of their rows) is the\n"
    "pick; its shard take()s it, every other shard take_record()s its sample_record(). The\n"
    "picks are then those of one Selection over all rows, bit for bit.";

// "One weight a row" is enforced by check_rows, which raises ValueError for any other number.
constexpr const char kWeightingDoc[] =
    "add_weighting_strategy($self, weights, strength)\n--\n\n"
    "Selection.add_weighting_strategy for the shard's samples: one weight a row.";

constexpr const char kDiversifyingDoc[] =
    "add_diversifying_strategy($self, embeddings, strength, stopping_condition_minimum_distance=None)\n--\n\n"
    "Selection.add_diversifying_strategy for the shard's samples: one embedding a row.";

constexpr const char kBalancingDoc[] =
    "add_balancing_strategy($self, class_distributions, target, strength)\n--\n\n"
    "Selection.add_balancing_strategy for the shard's samples: one class distribution a row.";

// Indices into the full set of objects have to be shifted to the shard's own part first. If the
// part starts at object 10, object 12 is written as 2.
constexpr const char kSubpartDiversifyingDoc[] =
    "add_subpart_diversifying_strategy($self, embeddings, sample_to_subpart_indices, strength, "
    "stopping_condition_minimum_distance=None)\n--\n\n"
    "Selection.add_subpart_diversifying_strategy for the shard's samples and the objects the\n"
    "shard holds: the lists name the shard's objects (its rows of `embeddings`).";

constexpr const char kSubpartSimilarityDoc[] =
    "add_subpart_similarity_strategy($self, similarities, sample_to_subpart_indices, strength)\n--\n\n"
    "Selection.add_subpart_similarity_strategy for the shard's samples, from the similarity of\n"
    "each of the shard's objects (Similarity over all objects, this shard's part).";

// The scores must come from a computation over all objects. Typicalities worked out from one
// shard's objects alone would have the right length and pass the checks, yet lead to other picks.
constexpr const char kSubpartTypicalityDoc[] =
    "add_subpart_typicality_strategy($self, typicalities, sample_to_subpart_indices, strength, "
    "stopping_condition_minimum_typicality=None)\n--\n\n"
    "Selection.add_subpart_typicality_strategy for the shard's samples, from the typicality\n"
    "of each of the shard's objects (Typicality over all objects, this shard's part).";

// Since the strategies remember earlier picks, a fresh start needs a new SelectionShard, not just
// another begin_run.
constexpr const char kBeginRunDoc[] =
    "begin_run($self)\n--\n\n"
    "Starts a run: no sample is in its result yet (the strategies keep what they were told).";

// Preselected samples go through the same call, so they are masked like picks. They must be taken
// after begin_run, which would otherwise unmask them.
constexpr const char kTakeDoc[] =
    "take($self, index)\n--\n\n"
    "Informs every strategy of the shard's sample `index`, picked or preselected; it is in\n"
    "this run's result from now on.";

constexpr const char kTakeRecordDoc[] =
    "take_record($self, record)\n--\n\n"
    "Informs every strategy of a sample of another shard by its sample_record. A record\n"
    "written by a shard with other strategies raises ValueError and changes nothing.";

constexpr const char kSampleRecordDoc[] =
    "sample_record($self, index)\n--\n\n"
    "What every other shard needs to take the shard's sample `index`: its weight, row, class\n"
    "distribution, objects' rows or scores for each strategy, as bytes for take_record.";

constexpr const char kProposeDoc[] =
    "propose($self)\n--\n\n"
    "The shard's best candidate for the next pick, as a step of Selection.run_selection scores\n"
    "it: None for a shard without rows, otherwise (score, index, has_nan, stops): the highest\n"
    "score (32-bit, the run's result at the lowest score), its lowest index, whether any of\n"
    "the shard's scores is NaN, and whether the candidate meets a stopping condition.";

// The two methods without arguments are listed directly with METH_NOARGS, since their functions
// have no keyword parameter. All others go through keywords_method. The null entry ends the table.
PyMethodDef g_methods[] = {
    keywords_method("add_weighting_strategy", add_weighting_strategy, kWeightingDoc),
    keywords_method("add_diversifying_strategy", add_diversifying_strategy, kDiversifyingDoc),
    keywords_method("add_balancing_strategy", add_balancing_strategy, kBalancingDoc),
    keywords_method("add_subpart_diversifying_strategy", add_subpart_diversifying_strategy, kSubpartDiversifyingDoc),
    keywords_method("add_subpart_similarity_strategy", add_subpart_similarity_strategy, kSubpartSimilarityDoc),
    keywords_method("add_subpart_typicality_strategy", add_subpart_typicality_strategy, kSubpartTypicalityDoc),
    {"begin_run", begin_run, METH_NOARGS, kBeginRunDoc},
    keywords_method("take", take, kTakeDoc),
    keywords_method("take_record", take_record, kTakeRecordDoc),
    keywords_method("sample_record", sample_record, kSampleRecordDoc),
    {"propose", propose, METH_NOARGS, kProposeDoc},
    {nullptr, nullptr, 0, nullptr},
};

// There is no slot for __init__, so shard and rows are handled by shard_new alone. The inherited
// object.__init__ accepts the extra arguments because the type defines its own __new__.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(shard_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Record>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

// The dotted name lets the interpreter set __module__ to "_sorvela_shards" by itself, so
// module.cpp creates this type directly, without the detour that the undotted class names need.
PyType_Spec selection_shard_spec = {
    "_sorvela_shards.SelectionShard",
    sizeof(Instance<Record>),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace sorvela::py
