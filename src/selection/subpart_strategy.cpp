/*
 * Lifts a strategy over objects to samples that own lists of objects. Potentials flow up, by
 * maximum or mean per sample, while a picked sample flows down as one inform per listed object.
 * The inner strategy holds the changing state, so a view should be taken again after each pick.
 */
#include "selection/subpart_strategy.hpp"

#include "runtime/panic.hpp"
#include "simd/total_order.hpp"

namespace sorvela {

void ScoredObjectsStrategy::inform_selected(std::uint64_t object_index) {
    if (object_index >= scores_.size()) panic_index("selected_sample", object_index, scores_.size());
    inform_score(scores_[object_index]);
}

float SubpartPotentials::mean(std::size_t sample) const {
    const auto objects = samples_[sample];
    if (objects.empty()) return 0.0f;
    // Negative zero is the exact identity of addition: a sample whose potentials are all -0.0
    // keeps -0.0, which a +0.0 start would turn into +0.0.
    float sum = -0.0f;
    for (std::uint64_t o : objects) sum += objects_.at(o);
    return sum / static_cast<float>(objects.size());
}

void SubpartPotentials::fill(std::size_t begin, std::size_t end, float* out) const {
    for (std::size_t s = begin; s < end; ++s) {
        const auto objects = samples_[s];
        float value = 0.0f;
        if (objects.empty()) {
            value = 0.0f;
        } else if (use_maximum_) {
            value = objects_.at(objects[0]);
            for (std::uint64_t o : objects.subspan(1)) {
                const float p = objects_.at(o);
                // The strict comparison of keys keeps the earlier of equal values and still orders
                // NaN and signed zeros, where a plain > would not.
                if (total_order_key(p) > total_order_key(value)) value = p;
            }
        } else {
            value = mean(s);
        }
        out[s - begin] = value;
    }
}

template <class Inner>
SubpartStrategy<Inner>::SubpartStrategy(Inner inner, IndexLists sample_to_subpart_indices, float strength,
                                        bool use_maximum)
    : inner_(std::move(inner)),
      samples_(std::move(sample_to_subpart_indices)),
      strength_(strength),
      use_maximum_(use_maximum) {
    // Construction only records the bad index; potentials_view() reports it. With 3 inner objects
    // and values 0, 2, 5, 7 it records 5.
    for (std::uint64_t o : samples_.values) {
        if (o >= inner_.size()) {
            first_unknown_object_ = o;
            break;
        }
    }
}

template <class Inner>
SubpartPotentials SubpartStrategy<Inner>::potentials_view() const {
    if (first_unknown_object_) check_bounds(*first_unknown_object_, inner_.size());
    return SubpartPotentials(inner_.potentials_view(), samples_, use_maximum_);
}

template <class Inner>
void SubpartStrategy<Inner>::inform_selected(std::uint64_t sample_index) {
    if (sample_index >= size()) panic_index("selected_sample", sample_index, size());
    // An object listed twice is informed twice, and an empty list informs nothing.
    for (std::uint64_t o : samples_[sample_index]) inner_.inform_selected(o);
}

template <class Inner>
std::span<const std::uint64_t> SubpartStrategy<Inner>::objects(std::uint64_t sample_index) const {
    if (sample_index >= size()) panic_index("selected_sample", sample_index, size());
    const auto list = samples_[sample_index];
    for (std::uint64_t o : list) check_bounds(o, inner_.size());
    return list;
}

template <class Inner>
bool SubpartStrategy<Inner>::stopping_condition_met(std::uint64_t candidate_index) const {
    if (candidate_index >= size()) panic_index("candidate_index", candidate_index, size());
    const std::optional<float> threshold = inner_.stopping_threshold();
    if (!threshold || samples_[candidate_index].empty()) return false;
    const SubpartPotentials view = potentials_view();
    // The mean decides even when potentials use the maximum. With threshold 0.5, shift 2 and a
    // mean base of 0.4, 2.5 > 2.4 stops the run; equality does not.
    return (*threshold + view.shift()) > view.mean(candidate_index);
}

// The member definitions are visible only here, so another inner strategy needs its own
// instantiation.
template class SubpartStrategy<DiversifyingStrategy>;
template class SubpartStrategy<ScoredObjectsStrategy>;

}  // namespace sorvela
