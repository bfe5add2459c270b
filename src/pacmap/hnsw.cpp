// The approximate neighbour search: a hierarchical navigable small-world graph (HNSW)
// over the normalised rows, built on every thread of the pool and still a pure function
// of the rows and the settings.
//
// The graph holds links only. Its distances are those of the rows' 8-bit codes
// (codes.hpp), whose values are the same on every machine, so every choice below is too.
// Most distances a search computes only decide whether a row beats the worst it has kept;
// those stop as soon as a partial sum of the code distance exceeds that bound, which
// decides exactly as the whole distance would.
// Layer 0 gives every row up to 2 m links, each upper layer up to m; a row's top layer
// is drawn from its own random stream (P(top >= l) = m^-l).
//
// Rows are inserted in row order, in batches. Every row of a batch searches the graph as
// it stood when the batch began (a search only reads, so the rows run in parallel) and
// chooses its links per layer by the usual heuristic: candidates nearest first, each kept
// unless it is nearer to one already kept than to the new row. Then the links are added:
// each new row's own lists, and for every older row the new rows that chose it, in row
// order; a list that would overflow is cut back by the same heuristic. Each list is
// written by one task from inputs fixed before the step, so no step depends on which
// thread ran what. Rows of one batch do not see each other; batches grow with the graph
// (a sixteenth of it, at most kMaxBatch rows), so they stay few against the rows they
// search, and the first rows go in one at a time as in the sequential build.
//
// Each row's candidates then come from a search of layer 0 that starts at the row itself
// (every row is in the graph) with a candidate list of max(ef_search, k + k / 8 + 1);
// the rows found are ranked again by their exact distances in floats, and the k nearest
// are the candidates.
//
// Every ordering below is by (distance, row), so ties are broken the same way everywhere.
// Memory: the codes (n x (d + 64) bytes, rounded up), the links (4 (2 m + 1) bytes per row
// and a little more for the upper layers) and n 16-bit marks per running search.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "runtime/large_pages.hpp"
#include "runtime/parallel.hpp"
#include "pacmap/codes.hpp"
#include "pacmap/kernels.hpp"
#include "pacmap/neighbors.hpp"
#include "pacmap/random.hpp"
#include "simd/fixed_math.hpp"
#include "runtime/progress.hpp"

namespace sorvela::pacmap {

namespace {

constexpr std::size_t kMaxBatch = 1024;
constexpr std::size_t kMaxLayer = 31;
constexpr std::size_t kMaxLinks = 512;  // 2 m at most

// A row with its code distance, ordered by (distance, row) as one integer: the bits of
// a float that is not negative order as its value.
using Scored = std::uint64_t;
inline Scored scored(float distance, std::uint32_t row) {
    std::uint32_t bits;
    std::memcpy(&bits, &distance, sizeof bits);
    return (Scored{bits} << 32) | row;
}
inline std::uint32_t row_of(Scored s) { return static_cast<std::uint32_t>(s); }
inline float distance_of(Scored s) {
    const auto bits = static_cast<std::uint32_t>(s >> 32);
    float distance;
    std::memcpy(&distance, &bits, sizeof distance);
    return distance;
}

// The number of entries of a sorted list below s (which is not among them): a binary search
// whose steps are conditional moves, since a search's entries arrive in no order that a
// branch predictor could learn.
inline std::size_t rank(const std::vector<Scored>& sorted, Scored s) {
    if (sorted.empty()) return 0;
    const Scored* base = sorted.data();
    std::size_t n = sorted.size();
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] < s ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - sorted.data()) + (*base < s);
}

// Marks of the rows one search has met: a stamp per row, renewed per search; and the
// search's scratch.
class Visited {
public:
    explicit Visited(std::size_t n) : stamp_(n, 0) {}

    void renew() {
        if (++current_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            current_ = 1;
        }
    }
    // True the first time a row is met since renew(). The mark is written either way, so
    // a caller can count rows without a branch (a search meets its rows in no order that
    // a branch predictor could learn).
    bool first_visit(std::uint32_t row) {
        const bool first = stamp_[row] != current_;
        stamp_[row] = current_;
        return first;
    }

    // Per row of a search's list: whether its links have been read (search_layer).
    std::vector<std::uint8_t> expanded;
    // The search's row, prepared for its distances to many (search_layer).
    RowCodes::Query query;
    // Per row: a number the caller keeps for the rows met since renew() (n of them, sized
    // by the caller).
    std::vector<std::uint32_t> tag;

private:
    std::vector<std::uint16_t> stamp_;
    std::uint16_t current_ = 0;
};

// Visited marks shared out to the tasks of the pool, one set per running task, kept for
// the next task (a set is n stamps; allocating one per task would cost more than it does).
class VisitedPool {
public:
    explicit VisitedPool(std::size_t n) : n_(n) {}

    std::unique_ptr<Visited> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Visited> v = std::move(free_.back());
                free_.pop_back();
                return v;
            }
        }
        return std::make_unique<Visited>(n_);
    }
    void give_back(std::unique_ptr<Visited> v) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(v));
    }

private:
    std::size_t n_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Visited>> free_;
};

class Graph {
public:
    Graph(const RowCodes& codes, std::size_t n, const HnswSettings& settings)
        : codes_(codes), n_(n), m_(std::max<std::size_t>(settings.m, 2)), m0_(2 * m_),
          ef_construction_(std::max<std::size_t>(settings.ef_construction, 1)), visited_(n) {
        reserve(settings);
        draw_layers(settings.seed);
    }

    void build();

    // The ef nearest rows to row i by code distance that a search of layer 0 from i
    // finds, i among them, ascending, into found.
    void search_from(std::uint32_t i, std::size_t ef, Visited& visited, std::vector<Scored>& found) const {
        search_layer(i, scored(0, i), ef, 0, visited, found);
    }

    VisitedPool& visited() { return visited_; }

private:
    float distance(std::uint32_t a, std::uint32_t b) const { return codes_.distance(a, b); }
    float distance_within(std::uint32_t a, std::uint32_t b, float bound) const {
        return codes_.distance_within(a, b, bound);
    }
    std::size_t capacity(std::size_t layer) const { return layer == 0 ? m0_ : m_; }

    // Row r's list on a layer: its count, then the linked rows.
    std::uint32_t* list(std::uint32_t r, std::size_t layer) {
        if (layer == 0) return links0_.data() + std::size_t{r} * (1 + m0_);
        return upper_.data() + upper_start_[r] + (layer - 1) * (1 + m_);
    }
    const std::uint32_t* list(std::uint32_t r, std::size_t layer) const {
        return const_cast<Graph*>(this)->list(r, layer);
    }

    void reserve(const HnswSettings& settings);
    void draw_layers(std::uint64_t seed);

    // The nearest row to q on a layer, walking greedily from `from`.
    Scored greedy(std::uint32_t q, Scored from, std::size_t layer) const;

    // The ef nearest rows to q on a layer that a best-first walk from `entry` finds,
    // ascending, into found.
    void search_layer(std::uint32_t q, Scored entry, std::size_t ef, std::size_t layer,
                      Visited& visited, std::vector<Scored>& found) const;

    // Keeps at most `limit` of the candidates (ascending by distance to their base): a
    // candidate stays unless it is nearer to one already kept than to the base.
    void select(std::vector<Scored>& candidates, std::size_t limit) const;

    void insert_batch(std::uint32_t begin, std::uint32_t end);

    const RowCodes& codes_;
    std::size_t n_, m_, m0_, ef_construction_;
    std::vector<std::uint8_t> top_;           // n: the highest layer of each row
    LargeVector<std::uint32_t> links0_;       // n x (1 + 2 m)
    std::vector<std::size_t> upper_start_;    // n: start of a row's upper lists in upper_
    std::vector<std::uint32_t> upper_;        // (1 + m) per row and upper layer
    std::uint32_t entry_ = 0;                 // a row on the highest layer so far
    std::size_t entry_layer_ = 0;
    mutable VisitedPool visited_;
};

void Graph::reserve(const HnswSettings& settings) {
    const std::size_t capacity = settings.capacity == 0 ? n_ : settings.capacity;
    try {
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t) / (1 + m0_)) {
            throw std::length_error("cannot hold links for " + std::to_string(capacity) + " rows");
        }
        links0_.assign(capacity * (1 + m0_), 0);
        top_.assign(capacity, 0);
        upper_start_.assign(capacity, 0);
    } catch (const std::exception& e) {
        throw Error(std::string("failed to reserve space for vectors: ") + e.what());
    }
    if (n_ > capacity) {
        throw Error("failed to construct index: " + std::to_string(n_) +
                    " rows exceed the reserved capacity of " + std::to_string(capacity));
    }
}

void Graph::draw_layers(std::uint64_t seed) {
    const double scale = 1.0 / fixed::log(static_cast<double>(m_));
    std::size_t upper_lists = 0;
    for (std::size_t r = 0; r < n_; ++r) {
        RandomStream rng(seed, Purpose::graph_layers, r);
        const double layer = std::floor(-fixed::log(1.0 - rng.unit()) * scale);
        top_[r] = static_cast<std::uint8_t>(std::min<double>(layer, kMaxLayer));
        upper_start_[r] = upper_lists * (1 + m_);
        upper_lists += top_[r];
    }
    upper_.assign(upper_lists * (1 + m_), 0);
}

Scored Graph::greedy(std::uint32_t q, Scored from, std::size_t layer) const {
    Scored best = from;
    for (bool moved = true; moved;) {
        moved = false;
        const std::uint32_t* l = list(row_of(best), layer);
        for (std::uint32_t t = 0; t < l[0]; ++t) {
            const Scored s = scored(distance_within(q, l[1 + t], distance_of(best)), l[1 + t]);
            if (s < best) {
                best = s;
                moved = true;
            }
        }
    }
    return best;
}

void Graph::search_layer(std::uint32_t q, Scored entry, std::size_t ef, std::size_t layer,
                         Visited& visited, std::vector<Scored>& found) const {
    // found: the ef nearest rows met so far, ascending; expanded[t]: whether found[t]'s
    // list has been read. The nearest row not yet read is read next, until all are: the
    // rows read and their order are those of the usual pair of heaps (rows pushed out of
    // the list would never be read there either: the list's farthest only comes nearer).
    found.assign(1, entry);
    std::vector<std::uint8_t>& expanded = visited.expanded;
    expanded.assign(1, 0);
    visited.renew();
    visited.first_visit(row_of(entry));
    codes_.prepare(q, visited.query);
    std::uint32_t fresh[kMaxLinks];
    std::size_t next = 0;  // the first row of found not yet read
    while (next < found.size()) {
        const Scored c = found[next];
        expanded[next] = 1;
        std::size_t lowest = found.size();  // the lowest position a new row takes
        // The row most likely read next: its list loads while this one is worked on.
        {
            std::size_t after = next + 1;
            while (after < found.size() && expanded[after]) ++after;
            if (after < found.size()) {
                const char* ahead = reinterpret_cast<const char*>(list(row_of(found[after]), layer));
                for (std::size_t b = 0; b < (1 + capacity(layer)) * sizeof(std::uint32_t); b += 64) __builtin_prefetch(ahead + b);
            }
        }
        const std::uint32_t* l = list(row_of(c), layer);
        std::size_t count = 0;
        for (std::uint32_t t = 0; t < l[0]; ++t) {
            const std::uint32_t r = l[1 + t];
            fresh[count] = r;
            count += visited.first_visit(r) ? 1 : 0;
            codes_.prefetch_head(r);
        }
        // First every head, in one pass. A row whose head part alone exceeds the bound as
        // it stands cannot be kept, now or after the bound has tightened below; the rest
        // (their tails loading meanwhile) are then completed in order, as one by one.
        float head[kMaxLinks];
        codes_.head_distances(visited.query, fresh, count, head);
        if (found.size() >= ef) {
            const float bound = distance_of(found.back());
            std::size_t kept = 0;
            for (std::size_t t = 0; t < count; ++t) {
                if (head[t] <= bound) {
                    codes_.prefetch_tail(fresh[t]);
                    head[kept] = head[t];
                    fresh[kept++] = fresh[t];
                }
            }
            count = kept;
        } else {  // the list has room: every tail may be needed
            for (std::size_t t = 0; t < count; ++t) codes_.prefetch_tail(fresh[t]);
        }
        for (std::size_t t = 0; t < count; ++t) {
            const bool full = found.size() >= ef;
            const float bound = full ? distance_of(found.back()) : RowCodes::kNoBound;
            const Scored s = scored(codes_.distance_after_head(visited.query, fresh[t], head[t], bound), fresh[t]);
            if (full && !(s < found.back())) continue;
            const std::size_t at = rank(found, s);
            if (full) {
                found.pop_back();
                expanded.pop_back();
            }
            found.insert(found.begin() + static_cast<std::ptrdiff_t>(at), s);
            expanded.insert(expanded.begin() + static_cast<std::ptrdiff_t>(at), 0);
            lowest = std::min(lowest, at);
        }
        next = std::min(next, lowest);
        while (next < found.size() && expanded[next]) ++next;
    }
}

void Graph::select(std::vector<Scored>& candidates, std::size_t limit) const {
    if (candidates.size() <= limit) return;
    std::size_t kept = 0;
    for (std::size_t c = 0; c < candidates.size() && kept < limit; ++c) {
        bool keep = true;
        for (std::size_t s = 0; s < kept && keep; ++s) {
            const float bound = distance_of(candidates[c]);
            keep = !(distance_within(row_of(candidates[c]), row_of(candidates[s]), bound) < bound);
        }
        if (keep) candidates[kept++] = candidates[c];
    }
    candidates.resize(kept);
}

void Graph::insert_batch(std::uint32_t begin, std::uint32_t end) {
    const std::size_t rows = end - begin;
    const std::size_t top = entry_layer_;
    // chosen[b]: per layer from 0 up to min(top_[row], top), the count and the rows chosen.
    std::vector<std::vector<std::uint32_t>> chosen(rows);
    parallel::for_chunks(rows, 4, [&](std::size_t b0, std::size_t b1) {
        std::unique_ptr<Visited> visited = visited_.take();
        std::vector<Scored> found;
        for (std::size_t b = b0; b < b1; ++b) {
            const std::uint32_t q = begin + static_cast<std::uint32_t>(b);
            Scored at = scored(distance(q, entry_), entry_);
            for (std::size_t layer = top; layer > top_[q]; --layer) at = greedy(q, at, layer);
            const std::size_t highest = std::min<std::size_t>(top_[q], top);
            std::vector<std::uint32_t>& out = chosen[b];
            out.assign((highest + 1) * (1 + m_), 0);
            for (std::size_t layer = highest + 1; layer-- > 0;) {
                search_layer(q, at, ef_construction_, layer, *visited, found);
                at = found.front();
                select(found, m_);
                std::uint32_t* l = out.data() + layer * (1 + m_);
                l[0] = static_cast<std::uint32_t>(found.size());
                for (std::size_t t = 0; t < found.size(); ++t) l[1 + t] = row_of(found[t]);
            }
        }
        visited_.give_back(std::move(visited));
    });

    // Each new row's own lists; and the links back, grouped by (layer, older row, new row).
    struct Back {
        std::uint32_t layer, target, source;
        bool operator<(const Back& o) const {
            return std::tie(layer, target, source) < std::tie(o.layer, o.target, o.source);
        }
    };
    std::vector<Back> back;
    for (std::size_t b = 0; b < rows; ++b) {
        const std::uint32_t q = begin + static_cast<std::uint32_t>(b);
        const std::size_t layers = chosen[b].size() / (1 + m_);
        for (std::size_t layer = 0; layer < layers; ++layer) {
            const std::uint32_t* c = chosen[b].data() + layer * (1 + m_);
            std::copy_n(c, 1 + c[0], list(q, layer));
            for (std::uint32_t t = 0; t < c[0]; ++t) back.push_back({static_cast<std::uint32_t>(layer), c[1 + t], q});
        }
    }
    std::sort(back.begin(), back.end());
    std::vector<std::size_t> groups;
    for (std::size_t t = 0; t < back.size(); ++t) {
        if (t == 0 || back[t].layer != back[t - 1].layer || back[t].target != back[t - 1].target) groups.push_back(t);
    }
    groups.push_back(back.size());
    parallel::for_chunks(groups.size() - 1, 16, [&](std::size_t g0, std::size_t g1) {
        std::vector<Scored> candidates;
        for (std::size_t g = g0; g < g1; ++g) {
            const std::uint32_t target = back[groups[g]].target;
            const std::size_t layer = back[groups[g]].layer;
            std::uint32_t* l = list(target, layer);
            const std::size_t added = groups[g + 1] - groups[g];
            if (l[0] + added <= capacity(layer)) {
                for (std::size_t t = 0; t < added; ++t) l[1 + l[0] + t] = back[groups[g] + t].source;
                l[0] += static_cast<std::uint32_t>(added);
                continue;
            }
            candidates.clear();
            for (std::uint32_t t = 0; t < l[0]; ++t) candidates.push_back(scored(distance(target, l[1 + t]), l[1 + t]));
            for (std::size_t t = 0; t < added; ++t) {
                const std::uint32_t s = back[groups[g] + t].source;
                candidates.push_back(scored(distance(target, s), s));
            }
            std::sort(candidates.begin(), candidates.end());
            select(candidates, capacity(layer));
            l[0] = static_cast<std::uint32_t>(candidates.size());
            for (std::size_t t = 0; t < candidates.size(); ++t) l[1 + t] = row_of(candidates[t]);
        }
    });

    // The entry moves to the first row of the batch on a new highest layer.
    for (std::uint32_t q = begin; q < end; ++q) {
        if (top_[q] > entry_layer_) {
            entry_ = q;
            entry_layer_ = top_[q];
        }
    }
}

void Graph::build() {
    progress::begin("index", n_);
    entry_ = 0;
    entry_layer_ = top_[0];
    std::uint32_t begin = 1;
    while (begin < n_) {
        const std::size_t size = std::clamp<std::size_t>(begin / 16, 1, kMaxBatch);
        const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(n_, begin + size));
        insert_batch(begin, end);
        progress::advance(end - begin);
        begin = end;
    }
    progress::end();
}

// The rows in an order that keeps near rows together: split in halves at the median of the
// code coordinate (head, or the row's own values without one) that spreads widest, again
// and again down to at most `leaf` rows, ties by row.
std::vector<std::uint32_t> locality_order(const RowCodes& codes, std::size_t n, std::size_t d, std::size_t leaf) {
    const bool has_head = codes.head_bytes() > 0;
    const std::size_t width = has_head ? codes.head_bytes() : d;
    const auto coordinates = [&](std::uint32_t r) { return has_head ? codes.head(r) : codes.tail(r); };
    std::vector<std::uint32_t> order(n);
    for (std::size_t r = 0; r < n; ++r) order[r] = static_cast<std::uint32_t>(r);
    std::vector<std::pair<std::size_t, std::size_t>> pending{{0, n}};
    std::vector<std::int8_t> low(width), high(width);
    while (!pending.empty()) {
        const auto [begin, end] = pending.back();
        pending.pop_back();
        if (end - begin <= leaf) continue;
        std::fill(low.begin(), low.end(), std::numeric_limits<std::int8_t>::max());
        std::fill(high.begin(), high.end(), std::numeric_limits<std::int8_t>::min());
        for (std::size_t t = begin; t < end; ++t) {
            const std::int8_t* x = coordinates(order[t]);
            for (std::size_t c = 0; c < width; ++c) {
                low[c] = std::min(low[c], x[c]);
                high[c] = std::max(high[c], x[c]);
            }
        }
        std::size_t widest = 0;
        for (std::size_t c = 1; c < width; ++c) {
            if (high[c] - low[c] > high[widest] - low[widest]) widest = c;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(middle),
                         order.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t a, std::uint32_t b) {
                             return std::make_pair(coordinates(a)[widest], a) < std::make_pair(coordinates(b)[widest], b);
                         });
        pending.push_back({middle, end});
        pending.push_back({begin, middle});
    }
    return order;
}

}  // namespace

namespace {

// The rows found by the searches of one chunk of positions [begin, end) of `order`: the
// rows of search t are named[first[t] .. first[t + 1]), its own row left out.
struct ChunkFound {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> named;
};

ChunkFound search_chunk(const Graph& graph, const std::vector<std::uint32_t>& order, std::size_t begin,
                        std::size_t end, std::size_t ef, Visited& visited) {
    ChunkFound out;
    out.first.assign(end - begin + 1, 0);
    std::vector<Scored> found;
    for (std::size_t position = begin; position < end; ++position) {
        graph.search_from(order[position], ef, visited, found);
        for (const Scored s : found) {
            if (row_of(s) != order[position]) out.named.push_back(row_of(s));
        }
        out.first[position - begin + 1] = static_cast<std::uint32_t>(out.named.size());
    }
    return out;
}

// The slots of `named` grouped by the row they name, the rows in the order first named:
// group g is row[g], its slots by_slot[start[g] .. start[g + 1]); search[s] is the search
// (within the chunk) that slot s belongs to.
struct SlotGroups {
    std::vector<std::uint32_t> row, start, by_slot, search;
};

SlotGroups group_slots(const ChunkFound& found, std::size_t n, Visited& visited) {
    const std::vector<std::uint32_t>& named = found.named;
    SlotGroups g;
    std::vector<std::uint32_t> group_of(named.size());  // per slot, its group
    visited.renew();
    visited.tag.resize(n);
    for (std::size_t slot = 0; slot < named.size(); ++slot) {
        const std::uint32_t row = named[slot];
        if (visited.first_visit(row)) {
            visited.tag[row] = static_cast<std::uint32_t>(g.row.size());
            g.row.push_back(row);
        }
        group_of[slot] = visited.tag[row];
    }
    g.start.assign(g.row.size() + 1, 0);
    for (const std::uint32_t group : group_of) ++g.start[group + 1];
    for (std::size_t group = 0; group < g.row.size(); ++group) g.start[group + 1] += g.start[group];
    g.by_slot.resize(named.size());
    std::vector<std::uint32_t> at(g.start.begin(), g.start.end() - 1);
    for (std::size_t slot = 0; slot < named.size(); ++slot) g.by_slot[at[group_of[slot]]++] = static_cast<std::uint32_t>(slot);
    g.search.resize(named.size());
    for (std::size_t q = 0; q + 1 < found.first.size(); ++q) {
        std::fill(g.search.begin() + found.first[q], g.search.begin() + found.first[q + 1], static_cast<std::uint32_t>(q));
    }
    return g;
}

// The squared distance of every slot's row to its search's row: each named row loaded
// once, against every search that names it.
std::vector<float> slot_distances(const float* y, std::size_t d, const std::vector<std::uint32_t>& order,
                                  std::size_t begin, const SlotGroups& g) {
    std::vector<float> squared(g.by_slot.size());
    std::vector<const float*> queries;
    std::vector<float> distances;
    for (std::size_t group = 0; group < g.row.size(); ++group) {
        if (group + 1 < g.row.size()) {  // the next row, whole, while this one is worked on
            const char* ahead = reinterpret_cast<const char*>(y + std::size_t{g.row[group + 1]} * d);
            for (std::size_t c = 0; c < d * sizeof(float); c += 64) __builtin_prefetch(ahead + c);
        }
        queries.clear();
        for (std::size_t u = g.start[group]; u < g.start[group + 1]; ++u) {
            queries.push_back(y + std::size_t{order[begin + g.search[g.by_slot[u]]]} * d);
        }
        distances.resize(queries.size());
        squared_distances(y + std::size_t{g.row[group]} * d, queries.data(), queries.size(), d, distances.data());
        for (std::size_t u = g.start[group]; u < g.start[group + 1]; ++u) squared[g.by_slot[u]] = distances[u - g.start[group]];
    }
    return squared;
}

}  // namespace

Candidates approximate_candidates(const float* y, std::size_t n, std::size_t d, std::size_t k,
                                  const HnswSettings& settings) {
    if (settings.m > kMaxLinks / 2) throw Error("failed to construct index: m above " + std::to_string(kMaxLinks / 2));
    const RowCodes codes(y, n, d, settings.seed);
    Graph graph(codes, n, settings);
    try {
        graph.build();
    } catch (const std::bad_alloc& e) {
        throw Error(std::string("failed to construct index: ") + e.what());
    }

    // The searches of a chunk are for near rows: they visit mostly the same rows, which
    // then stay in cache, and find mostly the same rows, whose exact distances the chunk
    // takes together. A chunk's own rows (up to 256, at most 1 MiB) stay in cache while the
    // rows they found stream past. Each search's answer does not depend on the order.
    const std::size_t chunk = std::clamp<std::size_t>((std::size_t{1} << 20) / (sizeof(float) * std::max<std::size_t>(d, 1)), 64, 256);
    const std::vector<std::uint32_t> order = locality_order(codes, n, d, chunk);
    const std::size_t ef = std::max(settings.ef_search, k + k / 8 + 1);
    Candidates out;
    out.k = k;
    out.index.resize(n * k);
    out.distance.resize(n * k);
    progress::begin("neighbours", n);
    parallel::for_chunks(n, chunk, [&](std::size_t begin, std::size_t end) {
        progress::advance(end - begin);
        std::unique_ptr<Visited> visited = graph.visited().take();
        const ChunkFound found = search_chunk(graph, order, begin, end, ef, *visited);
        const SlotGroups groups = group_slots(found, n, *visited);
        graph.visited().give_back(std::move(visited));
        const std::vector<float> squared = slot_distances(y, d, order, begin, groups);

        // Each search's k nearest by the exact distances (too few found: by brute force).
        std::vector<std::pair<float, std::uint32_t>> exact;
        for (std::size_t position = begin; position < end; ++position) {
            const std::uint32_t i = order[position];
            std::uint32_t* idx = out.index.data() + std::size_t{i} * k;
            float* dist = out.distance.data() + std::size_t{i} * k;
            exact.clear();
            for (std::size_t slot = found.first[position - begin]; slot < found.first[position - begin + 1]; ++slot) {
                exact.emplace_back(squared[slot], found.named[slot]);
            }
            if (exact.size() < k) {
                brute_force_row(y, n, d, i, k, idx, dist);
                continue;
            }
            std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(k), exact.end());
            for (std::size_t t = 0; t < k; ++t) {
                idx[t] = exact[t].second;
                dist[t] = std::sqrt(exact[t].first);
            }
        }
    });
    progress::end();
    return out;
}

}  // namespace sorvela::pacmap
