#pragma once
// The parameters that Selection's adders and a SelectionShard's adders share: the same
// names and kinds, each class with its own signatures.

#include "binder.hpp"

namespace sorvela::py::selection_params {

inline constexpr Param kWeighting[] = {{"weights", Kind::FloatList}, {"strength", Kind::Float}};

inline constexpr Param kDiversifying[] = {{"embeddings", Kind::Matrix},
                                          {"strength", Kind::Float},
                                          {"stopping_condition_minimum_distance", Kind::OptionalFloat}};

inline constexpr Param kBalancing[] = {
    {"class_distributions", Kind::Matrix}, {"target", Kind::FloatList}, {"strength", Kind::Float}};

inline constexpr Param kSubpartDiversifying[] = {{"embeddings", Kind::Matrix},
                                                 {"sample_to_subpart_indices", Kind::IndexLists},
                                                 {"strength", Kind::Float},
                                                 {"stopping_condition_minimum_distance", Kind::OptionalFloat}};

}  // namespace sorvela::py::selection_params
