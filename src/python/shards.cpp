// The functions of the module _sorvela_shards: the pieces of the similarity and typicality
// scores for rows held in parts (shards on several processes or machines). Each gives, for the rows it is
// handed, the bits the whole computation gives them, so a caller that puts the pieces
// together in the documented order gets the scores of the classes on all rows at once.

#include <cstdint>
#include <string>
#include <vector>

#include "distance/distance_calculator.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "scores/similarity.hpp"
#include "scores/typicality.hpp"
#include "runtime/parallel.hpp"
#include "search/knn.hpp"
#include "simd/float_sum.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

// An entry's position is the number the body reads it by: a.matrix(0) is the keys and a.matrix(1)
// the queries, so moving an entry means changing those reads too.
constexpr Param kNearestQueryParams[] = {{"key_embeddings", Kind::Matrix}, {"query_embeddings", Kind::Matrix}};
constexpr Signature kNearestQuery{"nearest_query_distances()", kNearestQueryParams};

constexpr Param kNearestRowsParams[] = {
    {"query_embeddings", Kind::Matrix}, {"base_embeddings", Kind::Matrix}, {"num_nearest_neighbors", Kind::Count}};
constexpr Signature kNearestRows{"nearest_rows()", kNearestRowsParams};

// The counts cross over: first_neighbors says how many second rows each first row gets, so it is
// bounded by the size of the second set, and second_neighbors by that of the first.
constexpr Param kBothWaysParams[] = {{"first_embeddings", Kind::Matrix},
                                     {"second_embeddings", Kind::Matrix},
                                     {"first_neighbors", Kind::Count},
                                     {"second_neighbors", Kind::Count}};
constexpr Signature kBothWays{"nearest_rows_both_ways()", kBothWaysParams};

constexpr Param kNearestWithinParams[] = {{"embeddings", Kind::Matrix}, {"num_nearest_neighbors", Kind::Count}};
constexpr Signature kNearestWithin{"nearest_rows_within()", kNearestWithinParams};

constexpr Param kSumsParams[] = {{"rows", Kind::Matrix}};
constexpr Signature kSums{"float_sums()", kSumsParams};

constexpr Param kThreadsParams[] = {{"count", Kind::Count}};
constexpr Signature kThreads{"use_threads()", kThreadsParams};

constexpr Param kClosenessParams[] = {{"deltas", Kind::Matrix}, {"mean", Kind::Float}};
constexpr Signature kCloseness{"closeness_means()", kClosenessParams};

// (distances, indices): two flat lists of rows x k values.
PyObject* neighbour_lists(const std::vector<float>& distances, const std::vector<std::uint32_t>& indices) {
    const std::vector<std::uint64_t> wide(indices.begin(), indices.end());
    // Each new list is held by a Ref, so a failure in a later step releases it on return.
    // PyTuple_Pack takes references of its own, which lets both Refs drop theirs once the tuple
    // exists.
    Ref d = Ref::steal(float_list(distances));
    if (!d) return nullptr;
    Ref i = Ref::steal(int_list(wide));
    if (!i) return nullptr;
    return PyTuple_Pack(2, d.get(), i.get());
}

// Called before the result vectors are sized by k, so that k lies in 1 to `available` by then.
// With 5 rows on hand k = 5 passes and k = 6 raises; with none on hand no k passes, which also
// keeps out an empty base set.
void check_neighbour_count(std::uint64_t k, std::size_t available, const char* of) {
    if (k == 0) raise(PyExc_ValueError, "num_nearest_neighbors must be positive");
    if (k > available) {
        raise(PyExc_ValueError, "num_nearest_neighbors (" + std::to_string(k) + ") exceeds the " +
                                    std::to_string(available) + " " + of);
    }
}

// Rows of `first` (when there are any) must be as wide as those of `second`.
void check_same_width(const Matrix& first, const Matrix& second, const char* first_name, const char* second_name) {
    // An empty `first` has no row to compare, so its width is let through whatever it is. `second`
    // gets no such test: both callers have already required at least one row of it through
    // check_neighbour_count, so that check has to come first.
    if (first.rows > 0 && first.cols != second.cols) {
        raise(PyExc_ValueError, std::string(first_name) + " embeddings have " + std::to_string(first.cols) +
                                    " values a row, " + second_name + " embeddings " + std::to_string(second.cols));
    }
}

// The search input of two sets of rows with their half norms.
KnnInput two_sets(const DistanceCalculator& queries, const DistanceCalculator& base) {
    // Copies no rows: the result points into both calculators, which must outlive the search that
    // reads it. The width comes from `base` because the queries may be empty, and then
    // check_same_width has compared nothing.
    return KnnInput{queries.embeddings().values.data(), queries.half_squared_norms().data(), queries.size(),
                    base.embeddings().values.data(),    base.half_squared_norms().data(),    base.size(),
                    base.dim()};
}

PyObject* nearest_query_distances_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_function(args, kwargs, kNearestQuery, [](Arguments& a) {
        EmbeddingRows keys = a.matrix(0);
        check_keys(keys);
        // The keys stay as given until here, since their widths are judged against the queries.
        // Once query_matrix has returned, each key is as wide as the queries, so the next line can
        // pass keys.values as a dense matrix with only a row count.
        Matrix queries = query_matrix(keys, a.matrix(1));
        return float_list(nearest_query_distances(keys.values.data(), keys.size(), std::move(queries)));
    });
}

PyObject* nearest_rows_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_function(args, kwargs, kNearestRows, [](Arguments& a) {
        Matrix queries = equal_rows(a.matrix(0));
        Matrix base = equal_rows(a.matrix(1));
        const std::uint64_t k = a.count(2);
        check_neighbour_count(k, base.rows, "base embeddings");
        check_same_width(queries, base, "query", "base");
        const DistanceCalculator q(std::move(queries)), b(std::move(base));
        // There are k slots for each query, row i's starting at i * k: 3 queries with k = 2 need 6
        // slots, and query 1 owns slots 2 and 3. The search gets bare pointers, so both vectors
        // need their full size beforehand. No queries give two empty lists.
        std::vector<float> distances(q.size() * k);
        std::vector<std::uint32_t> indices(q.size() * k);
        k_nearest_between(two_sets(q, b), k, distances.data(), indices.data());
        return neighbour_lists(distances, indices);
    });
}

PyObject* nearest_rows_both_ways_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // The return type is written out because the body returns both nullptr and PyObject*, from
    // which a lambda cannot deduce one type.
    return call_function(args, kwargs, kBothWays, [](Arguments& a) -> PyObject* {
        Matrix first = equal_rows(a.matrix(0));
        Matrix second = equal_rows(a.matrix(1));
        const std::uint64_t k1 = a.count(2), k2 = a.count(3);
        // Each count is tested against the other set. With 4 first and 3 second rows, k1 may be up
        // to 3 and k2 up to 4. As both counts must be at least 1, neither set can be empty once
        // both checks have passed.
        check_neighbour_count(k1, second.rows, "second embeddings");
        check_neighbour_count(k2, first.rows, "first embeddings");
        check_same_width(first, second, "first", "second");
        const DistanceCalculator x(std::move(first)), y(std::move(second));
        std::vector<float> d1(x.size() * k1), d2(y.size() * k2);
        std::vector<std::uint32_t> i1(x.size() * k1), i2(y.size() * k2);
        k_nearest_both_ways(two_sets(x, y), k1, k2, d1.data(), i1.data(), d2.data(), i2.data());
        Ref one = Ref::steal(neighbour_lists(d1, i1));
        if (!one) return nullptr;
        Ref two = Ref::steal(neighbour_lists(d2, i2));
        if (!two) return nullptr;
        return PyTuple_Pack(2, one.get(), two.get());
    });
}

PyObject* nearest_rows_within_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_function(args, kwargs, kNearestWithin, [](Arguments& a) {
        const DistanceCalculator rows(equal_rows(a.matrix(0)));
        const std::uint64_t k = a.count(1);
        // The limit is rows.size(), not one less, because a row's own entry is a candidate too.
        // With 3 rows and k = 3, each row gets the other two and then itself at the largest finite
        // float, provided the other two are at smaller distances.
        check_neighbour_count(k, rows.size(), "embeddings");
        std::vector<float> distances(rows.size() * k);
        std::vector<std::uint32_t> indices(rows.size() * k);
        // One calculator serves as both queries and base, so equal indices mean the same row; that
        // is how SameIndex can apply to a row's own entry.
        k_nearest(two_sets(rows, rows), k, SameIndex::largest_finite, distances.data(), indices.data());
        return neighbour_lists(distances, indices);
    });
}

// A Matrix has one width, so a long array held in pieces needs a separate call for its short last
// block. For 600 values: 2 rows of 256, then 1 row of 88, then 1 row of the 3 block sums in array
// order. Pieces must be cut at multiples of 256 from the array's start, or the result may round
// differently.
PyObject* float_sums_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_function(args, kwargs, kSums, [](Arguments& a) {
        const Matrix rows = equal_rows(a.matrix(0));
        std::vector<float> sums(rows.rows);
        for (std::size_t i = 0; i < rows.rows; ++i) sums[i] = sum_floats(rows.row(i), rows.cols);
        return float_list(sums);
    });
}

// The mean is passed in, not worked out from `deltas`, since it may cover rows held elsewhere. For
// deltas [1, 3] and mean 2 the terms are exp(-0.5) = 0.607 and exp(-1.5) = 0.223, so the score is
// about 0.415.
PyObject* closeness_means_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_function(args, kwargs, kCloseness, [](Arguments& a) {
        Matrix deltas = equal_rows(a.matrix(0));
        const float mean = a.real(1);
        // A mean over no values would divide by zero. The test asks for a row first, so a matrix
        // with no rows passes and gives an empty list.
        if (deltas.rows > 0 && deltas.cols == 0) raise(PyExc_ValueError, "deltas has rows of no values");
        return float_list(closeness_means(deltas.values.data(), deltas.rows, deltas.cols, mean));
    });
}

PyObject* use_threads_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_function(args, kwargs, kThreads, [](Arguments& a) {
        parallel::set_max_threads(a.count(0));
        return none();
    });
}

// CPython reads the text before the `--` line as the call signature and leaves it out of __doc__.
// The names in it are kept in step with the Param table by hand.
constexpr const char kNearestQueryDoc[] =
    "nearest_query_distances(key_embeddings, query_embeddings)\n--\n\n"
    "The distance from each key embedding to its nearest query embedding, sqrt(2 d) for the\n"
    "half squared distance d, as Similarity computes it: a key's value depends on that key\n"
    "alone. Similarity(keys).calculate_similarity(queries) is, key by key,\n"
    "closeness_means([[e] for e in distances], mean) with mean the float_sums of all the\n"
    "distances (in key order, summed as float_sums sums a row) divided by the number of keys.\n\n"
    "# Returns\n"
    "A list of 32-bit float distances, one for each key embedding.";

constexpr const char kNearestRowsDoc[] =
    "nearest_rows(query_embeddings, base_embeddings, num_nearest_neighbors)\n--\n\n"
    "The num_nearest_neighbors (k) nearest base embeddings of each query embedding, by half\n"
    "squared distance and then by base index, as Typicality finds them: the distances are\n"
    "the exact values, bit for bit, that a search over one set gives the same pair.\n\n"
    "# Returns\n"
    "(distances, indices): two flat lists of len(query_embeddings) x k values, query row i's\n"
    "neighbours at i * k to i * k + k - 1, nearest first.";

constexpr const char kBothWaysDoc[] =
    "nearest_rows_both_ways(first_embeddings, second_embeddings, first_neighbors, second_neighbors)\n--\n\n"
    "nearest_rows in both directions at once, each product serving both: every first row's\n"
    "first_neighbors nearest second rows and every second row's second_neighbors nearest\n"
    "first rows, each as nearest_rows gives it.\n\n"
    "# Returns\n"
    "((distances, indices) of the first rows, (distances, indices) of the second rows).";

constexpr const char kNearestWithinDoc[] =
    "nearest_rows_within(embeddings, num_nearest_neighbors)\n--\n\n"
    "nearest_rows of a set against itself, each row's own entry counted at the largest finite\n"
    "float distance (chosen only when fewer than k other rows are at a finite distance), as\n"
    "Typicality counts it.\n\n"
    "# Returns\n"
    "(distances, indices) as nearest_rows gives them.";

constexpr const char kSumsDoc[] =
    "float_sums(rows)\n--\n\n"
    "The sum of each row in 32-bit floats, in the fixed order of the module's own sums: the\n"
    "values in blocks of 256 from the first, each block in 16 interleaved partial sums, then\n"
    "the block sums summed the same way. A sum of a long array held in pieces is the sum of its\n"
    "block sums: float_sums of the blocks of 256 values (the last one shorter), then, if there\n"
    "is more than one, float_sums of those.\n\n"
    "# Returns\n"
    "A list of 32-bit float sums, one for each row.";

constexpr const char kClosenessDoc[] =
    "closeness_means(deltas, mean)\n--\n\n"
    "For each row of deltas, the mean of exp(-(delta / mean)) over its values (exp(-delta)\n"
    "when mean is 0), summed as float_sums sums a row: Typicality's score of a row given its\n"
    "neighbours' distances (ascending for up to 256 neighbours, in index order beyond) and\n"
    "Similarity's score of a key given [distance].\n\n"
    "# Returns\n"
    "A list of 32-bit float scores, one for each row.";

constexpr const char kThreadsDoc[] =
    "use_threads(count)\n--\n\n"
    "The module's calls from this thread run on `count` threads from now on (at least one):\n"
    "for a worker process whose share of the machine is set after the module was loaded (the\n"
    "thread count otherwise comes from OMP_NUM_THREADS when the module loads).";

}  // namespace

extern const char kShardsDoc[] =
    "The pieces of sorvela's similarity and typicality scores for rows held in parts, which\n"
    "sorvela_ray puts together on Ray; registered when sorvela is imported.";

// CPython stops reading at the null entry, so a new function goes above it. Function objects keep
// pointing at their entries, so the table has to live as long as the module does.
PyMethodDef module_functions[] = {
    keywords_method("nearest_query_distances", nearest_query_distances_function, kNearestQueryDoc),
    keywords_method("nearest_rows", nearest_rows_function, kNearestRowsDoc),
    keywords_method("nearest_rows_both_ways", nearest_rows_both_ways_function, kBothWaysDoc),
    keywords_method("nearest_rows_within", nearest_rows_within_function, kNearestWithinDoc),
    keywords_method("float_sums", float_sums_function, kSumsDoc),
    keywords_method("closeness_means", closeness_means_function, kClosenessDoc),
    keywords_method("use_threads", use_threads_function, kThreadsDoc),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace sorvela::py
