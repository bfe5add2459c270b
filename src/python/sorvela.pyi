# Types of the sorvela extension module, installed as the stub package sorvela-stubs.
#
# The module reads its arguments item by item: any object that can be indexed by position
# is a sequence (lists, tuples, ranges, bytes, array.array, numpy arrays), a number is
# anything float() or operator.index() accepts, a count anything operator.index() accepts.
# Strings fail these types; mappings keyed by int pass them and are refused when called.

from typing import Protocol, Self, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, final

_T_co = TypeVar("_T_co", covariant=True)

class _Sequence(Protocol[_T_co]):
    def __getitem__(self, index: int, /) -> _T_co: ...

_Number: TypeAlias = SupportsFloat | SupportsIndex
_Matrix: TypeAlias = _Sequence[_Sequence[_Number]]
_FloatList: TypeAlias = _Sequence[_Number]
_IndexLists: TypeAlias = _Sequence[_Sequence[SupportsIndex]]
_IndexList: TypeAlias = _Sequence[SupportsIndex]

@final
class Selection:
    def __new__(cls) -> Self: ...
    def add_weighting_strategy(self, weights: _FloatList, strength: _Number) -> None: ...
    def add_diversifying_strategy(
        self,
        embeddings: _Matrix,
        strength: _Number,
        stopping_condition_minimum_distance: _Number | None = None,
    ) -> None: ...
    def add_balancing_strategy(self, class_distributions: _Matrix, target: _FloatList, strength: _Number) -> None: ...
    def add_subpart_diversifying_strategy(
        self,
        embeddings: _Matrix,
        sample_to_subpart_indices: _IndexLists,
        strength: _Number,
        stopping_condition_minimum_distance: _Number | None = None,
    ) -> None: ...
    def add_subpart_similarity_strategy(
        self,
        key_embeddings: _Matrix,
        query_embeddings: _Matrix,
        sample_to_subpart_indices: _IndexLists,
        strength: _Number,
    ) -> None: ...
    def add_subpart_typicality_strategy(
        self,
        embeddings: _Matrix,
        sample_to_subpart_indices: _IndexLists,
        strength: _Number,
        num_nearest_neighbors: SupportsIndex,
        stopping_condition_minimum_typicality: _Number | None = None,
    ) -> None: ...
    def run_selection(
        self, preselected_indices: _IndexList, n_total_samples: SupportsIndex, n_samples_to_select: SupportsIndex
    ) -> list[int]: ...

@final
class Typicality:
    def __new__(cls, embeddings: _Matrix) -> Self: ...
    def calculate_typicality(self, num_nearest_neighbors: SupportsIndex) -> list[float]: ...

@final
class TwoDimEmbedding:
    def __new__(cls, embeddings: _Matrix) -> Self: ...
    def calculate_2d_embedding(self) -> list[tuple[float, float]]: ...

@final
class Similarity:
    def __new__(cls, key_embeddings: _Matrix) -> Self: ...
    def calculate_similarity(self, query_embeddings: _Matrix) -> list[float]: ...
