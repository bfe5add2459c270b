"""Hostile calls to every constructor and method.

Generated programs create instances and call their methods with wrong types, arrays of
every item type and layout, NaN and infinity, huge counts, and objects whose conversions
raise, lie about their length or call back into the module. Every call must give a result
of its documented shape or one of the documented exceptions, and leave its instance
usable. Arrays must also read exactly as their items do when walked one by one.
"""

import array
import gc
import math
from fractions import Fraction

import numpy as np
import pytest
import sorvela
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from test_numpy import READ, outcome, walked

FUZZ = settings(
    max_examples=120,
    deadline=20_000,  # ms; generous, since the sanitizer run is several times slower
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


# --- the surface: every method with its parameters ---------------------------------------

MATRIX, FLOATS, INDEX_LISTS, INDICES, COUNT, FLOAT, OPTIONAL = (
    "matrix", "float list", "index lists", "index list", "count", "float", "optional float")

METHODS = {
    "Selection": {
        "__new__": [],
        "add_weighting_strategy": [("weights", FLOATS), ("strength", FLOAT)],
        "add_diversifying_strategy": [("embeddings", MATRIX), ("strength", FLOAT),
                                      ("stopping_condition_minimum_distance", OPTIONAL)],
        "add_balancing_strategy": [("class_distributions", MATRIX), ("target", FLOATS), ("strength", FLOAT)],
        "add_subpart_diversifying_strategy": [("embeddings", MATRIX), ("sample_to_subpart_indices", INDEX_LISTS),
                                              ("strength", FLOAT),
                                              ("stopping_condition_minimum_distance", OPTIONAL)],
        "add_subpart_similarity_strategy": [("key_embeddings", MATRIX), ("query_embeddings", MATRIX),
                                            ("sample_to_subpart_indices", INDEX_LISTS), ("strength", FLOAT)],
        "add_subpart_typicality_strategy": [("embeddings", MATRIX), ("sample_to_subpart_indices", INDEX_LISTS),
                                            ("strength", FLOAT), ("num_nearest_neighbors", COUNT),
                                            ("stopping_condition_minimum_typicality", OPTIONAL)],
        "run_selection": [("preselected_indices", INDICES), ("n_total_samples", COUNT),
                          ("n_samples_to_select", COUNT)],
    },
    "Similarity": {"__new__": [("key_embeddings", MATRIX)],
                   "calculate_similarity": [("query_embeddings", MATRIX)]},
    "Typicality": {"__new__": [("embeddings", MATRIX)],
                   "calculate_typicality": [("num_nearest_neighbors", COUNT)]},
    "TwoDimEmbedding": {"__new__": [("embeddings", MATRIX)], "calculate_2d_embedding": []},
}
PARAMETER_NAMES = {name for methods in METHODS.values() for params in methods.values() for name, _ in params}

FIXED_VALUE_ERRORS = {
    "`class_distributions` is not a 2D matrix, uneven length of rows",
    "Empty list of key_embeddings is not supported",
    "Empty list of query_embeddings is not supported",
    "At least two embeddings are required",
    "num_nearest_neighbors must be positive",
    "Embeddings must have equal dimensions",
    "Object index is out of bounds",
}
BORROW_ERRORS = {"Already borrowed", "Already mutably borrowed"}
LAYOUT_ERROR = "Error during 2D embedding calculation: "


class Boom(Exception):
    """Raised by the hostile objects themselves."""


# --- the instances a program works on -------------------------------------------------


class World:
    """The live instances of one program; hostile objects call back into them."""

    def __init__(self):
        self.instances = {
            "Selection": sorvela.Selection(),
            "Similarity": sorvela.Similarity([[0.0, 1.0], [2.0, 0.5]]),
            "Typicality": sorvela.Typicality([[0.0], [1.0], [3.0]]),
            "TwoDimEmbedding": sorvela.TwoDimEmbedding([[float(i), float(i % 3)] for i in range(6)]),
        }


# What a hostile object may do when it is converted: call any method of any live instance
# (the one being converted included), make a new instance, or drop every reference the
# program holds to its instances.
CALLBACKS = [
    lambda w: w.instances["Selection"].run_selection([], 2, 1),
    lambda w: w.instances["Selection"].add_weighting_strategy([1.0, 2.0], 1.0),
    lambda w: w.instances["Similarity"].calculate_similarity([[0.0, 0.0]]),
    lambda w: w.instances["Typicality"].calculate_typicality(1),
    lambda w: w.instances["TwoDimEmbedding"].calculate_2d_embedding(),
    lambda w: sorvela.Typicality([[1.0], [2.0]]).calculate_typicality(5),
    lambda w: w.__init__(),
    lambda w: gc.collect(),
]


class Hostile:
    """A number, an index or a sequence whose conversion misbehaves as told."""

    def __init__(self, world, behaviour, value, items=(), length=None, callback=0):
        self.world, self.behaviour, self.value = world, behaviour, value
        self.items, self.length, self.callback = list(items), length, callback

    def _act(self):
        if self.behaviour == "raise":
            raise Boom(self.behaviour)
        if self.behaviour == "wrong type":
            return "not a number"
        if self.behaviour in ("call back", "call back and raise"):
            try:
                CALLBACKS[self.callback](self.world)
            except Exception:  # noqa: BLE001 - refused calls are the point; go on with the value
                if self.behaviour == "call back and raise":
                    raise
        if self.behaviour == "shrink":
            self.items.clear()
        return self.value

    def __float__(self):
        value = self._act()
        return float(value) if isinstance(value, (int, float)) else value

    def __index__(self):
        return self._act()

    # Only the sequence protocol's methods: the sequence check needs __getitem__.
    def __len__(self):
        if self.length == "raise":
            raise Boom("len")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        item = self.items[i]
        if i == 0 and self.behaviour != "plain":
            self._act()
        return item

    def __repr__(self):
        return f"Hostile({self.behaviour!r}, {self.value!r}, items={self.items!r}, length={self.length!r})"


# --- values of every kind, most plausible, some hostile -----------------------------------

SPECIAL_FLOATS = [math.nan, math.inf, -math.inf, -0.0, 5e-324, 1e39, -1e39, 3.4028235e38, 1e308]
NUMPY_NUMBERS = [np.float32(np.nan), np.float16(2.5), np.int8(-3), np.uint64(2**64 - 1), np.bool_(True),
                 np.longdouble("1e4000"), np.complex64(1 + 2j), np.datetime64(0, "s")]
NOT_NUMBERS = [None, "1.0", b"1", [1.0], object(), Fraction(1, 3), 10**400]
DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
          "float16", "float32", "float64", "longdouble", "complex64", "complex128",
          ">i4", ">u8", ">f4", ">f8", "<f2", "object", "U2", "S2", "datetime64[s]", "timedelta64[s]"]
INDEX_DTYPES = ["int64", "uint8", "int32", "uint64", ">i2", "bool", "float32", "object"]
BUFFER_DTYPES = ["bool", "int8", "uint16", "int32", "uint64", "float16", "float32", "float64"]
LAYOUTS = ["C", "F", "transposed", "stepped", "reversed", "broadcast", "unaligned", "read-only"]
BEHAVIOURS = ["plain", "raise", "wrong type", "call back", "call back and raise", "shrink"]


def mostly(usual, unusual):
    """usual four times in five, unusual otherwise."""
    return st.integers(0, 4).flatmap(lambda i: unusual if i == 0 else usual)


def hostile(world, value, items=st.just(())):
    return st.builds(Hostile, st.just(world), st.sampled_from(BEHAVIOURS), st.just(value), items,
                     st.sampled_from([None, "raise", -1, 0, 1, 1000, 2**63, "3"]),
                     st.integers(0, len(CALLBACKS) - 1))


def numbers(world):
    plain = st.one_of(st.floats(width=64), st.sampled_from(SPECIAL_FLOATS), st.integers(-3, 9), st.booleans(),
                      st.sampled_from(NUMPY_NUMBERS))
    return st.one_of(plain, plain.flatmap(lambda v: hostile(world, v)), st.sampled_from(NOT_NUMBERS))


def counts(world, name, huge):
    """Small counts and values that do not convert; huge counts of samples only with huge."""
    small = st.integers(0, 6)
    wrong = st.sampled_from([-1, 2**64, 10**30, -(2**63), 2.0, math.nan, None, "3", np.float32(1.0)])
    big = [2**64 - 1] if name == "num_nearest_neighbors" else []
    if huge and name in ("n_total_samples", "n_samples_to_select"):
        big = [2**40, 2**61 - 1, 2**62, 2**64 - 1]
    values = st.one_of(small, wrong, st.sampled_from([np.uint8(3), np.int64(2), True] + big))
    return st.one_of(values, values.flatmap(lambda v: hostile(world, v)))


@st.composite
def arrays(draw, ndim, indices=False, shape=None, dtypes=None):
    """An array of any item type and layout, with values spread over the type."""
    dtype = np.dtype(draw(st.sampled_from(dtypes or (INDEX_DTYPES if indices else DTYPES))))
    if shape is None:
        shape = tuple(draw(st.lists(st.integers(0, 5), min_size=ndim, max_size=ndim)))
    layout = draw(st.sampled_from(LAYOUTS))
    base_shape = {"transposed": shape[::-1], "stepped": tuple(2 * s for s in shape),
                  "broadcast": (1,) + shape[1:]}.get(layout, shape)
    if dtype.kind in "OUSMm":
        size = math.prod(base_shape)
        pool = {"O": [1.0, 3, None, "x", 2**70, [1.0]], "U": ["1", "ab", ""], "S": [b"1", b"ab"],
                "M": [np.datetime64(0, "s")], "m": [np.timedelta64(-5, "s")]}[dtype.kind]
        a = np.empty(size, dtype=dtype)
        a[:] = draw(st.lists(st.sampled_from(pool), min_size=size, max_size=size)) if size else []
        a = a.reshape(base_shape)
    else:
        small = indices and dtype.kind in "iu" and draw(st.booleans())
        a = draw(hnp.arrays(dtype, base_shape, elements=st.integers(0, 15) if small else None))
    if layout == "F":
        a = np.asfortranarray(a)
    elif layout == "transposed":
        a = a.T
    elif layout == "stepped":
        a = a[tuple(slice(None, None, 2) for _ in shape)]
    elif layout == "reversed":
        a = a[tuple(slice(None, None, -1) for _ in shape)]
    elif layout == "broadcast":
        a = np.broadcast_to(a, shape)
    elif layout == "unaligned" and dtype.kind != "O":
        a = np.frombuffer(b"\0" + np.ascontiguousarray(a).tobytes(), dtype=dtype, offset=1).reshape(shape)
    elif layout == "read-only":
        a.flags.writeable = False
    return a


def flat_exporters(indices):
    codes = "bBhHiIlLqQ" if indices else "bBhHiIlLqQfd"
    return st.one_of(
        st.builds(array.array, st.sampled_from(codes), st.lists(st.integers(0, 100), max_size=5)),
        st.binary(max_size=5),
        st.binary(max_size=5).map(bytearray),
        st.binary(max_size=8).map(lambda b: memoryview(b)[::-1]),
        arrays(1, indices, dtypes=BUFFER_DTYPES).map(memoryview),
        arrays(2, indices, dtypes=BUFFER_DTYPES).map(memoryview),
    )


def with_shrinkers(values):
    """Hostile items told to shrink empty the list that holds them when converted."""
    for v in values:
        if isinstance(v, Hostile) and v.behaviour == "shrink":
            v.items = values
    return values


def sequences_of(element, world, max_size):
    """Lists, tuples and hostile sequences of element."""
    items = st.lists(element, max_size=max_size).map(with_shrinkers)
    return st.one_of(items, items.map(tuple), hostile(world, 0.0, items))


def not_sequences():
    return st.sampled_from([None, 1.5, 7, "abc", {0: [1.0]}, {1.0, 2.0}, object(), iter([1.0]),
                            (x for x in [1.0]), b"", Ellipsis])


def unusual(kind, name, world, huge):
    """Arguments of every sort for the parameter name of kind."""
    if kind == COUNT:
        return counts(world, name, huge)
    if kind in (FLOAT, OPTIONAL):
        return numbers(world)
    indices = kind in (INDICES, INDEX_LISTS)
    item = st.one_of(st.integers(0, 9), counts(world, name, False)) if indices else \
        st.one_of(st.floats(-4, 4), numbers(world))
    row = st.one_of(sequences_of(item, world, 5), flat_exporters(indices), arrays(1, indices),
                    st.builds(range, st.integers(0, 6)), not_sequences())
    if kind in (FLOATS, INDICES):
        huge_ranges = [range(2**40), range(2**61 - 1), range(2**62), range(2**64)] if huge else []
        return st.one_of(row, arrays(2, indices), st.sampled_from([range(0)] + huge_ranges))
    # Views of 2**40 items and more, read in one go or walked.
    huge_views = [np.broadcast_to(np.float32(1), (2**20, 2**20)), np.broadcast_to(np.uint8(1), (2**31, 2**31)),
                  [np.broadcast_to(np.int8(1), 2**41)], np.empty((2**61, 0), np.int8)] if huge else []
    return st.one_of(
        sequences_of(row, world, 6),
        arrays(2, indices),
        arrays(2, indices).map(list),  # a list of row arrays
        arrays(1, indices),
        arrays(3, indices),
        not_sequences(),
        st.sampled_from([[range(3), range(2)], [[1.0, 2.0], [3.0]], []] + huge_views),
    )


def usual(kind, name, n, d):
    """Arguments a caller would pass, for n samples (and as many objects) of d dimensions."""
    index = st.integers(0, max(n - 1, 0))
    if kind == COUNT:
        return {"n_total_samples": st.just(n), "n_samples_to_select": st.integers(0, n + 1)}.get(
            name, st.integers(1, n + 1))
    if kind == FLOAT:
        return st.floats(-3, 3)
    if kind == OPTIONAL:
        return st.one_of(st.none(), st.floats(0, 2))
    if kind == FLOATS:
        values = st.lists(st.floats(0.01, 10), min_size=n, max_size=n)
        return st.one_of(values, values.map(lambda v: np.array(v, np.float32)))
    if kind == INDICES:
        return st.lists(index, max_size=2, unique=True)
    if kind == INDEX_LISTS:
        return st.lists(st.lists(index, max_size=3), min_size=n, max_size=n)
    rows = st.lists(st.lists(st.floats(-4, 4), min_size=d, max_size=d), min_size=n, max_size=n)
    return st.one_of(rows, arrays(2, shape=(n, d), dtypes=BUFFER_DTYPES))


@st.composite
def calls(draw, world, huge, n, d):
    """One call: a class, a method of it and its arguments, bound in one of the ways a
    caller may bind them, or wrongly. Plausible arguments describe n samples (and n
    objects) of d dimensions, so that the calls of one program fit together."""
    cls = draw(st.sampled_from(sorted(METHODS)))
    method = draw(st.sampled_from(sorted(METHODS[cls])))
    params = METHODS[cls][method]
    values = [draw(mostly(usual(kind, name, n, d), unusual(kind, name, world, huge))) for name, kind in params]
    binding = draw(mostly(st.sampled_from(["positional", "keywords", "mixed"]),
                          st.sampled_from(["one too many", "one too few", "unknown keyword", "twice"])))
    args, kwargs = list(values), {}
    if binding == "keywords":
        args, kwargs = [], {name: v for (name, _), v in zip(params, values)}
    elif binding == "mixed" and params:
        split = draw(st.integers(0, len(params)))
        args, kwargs = values[:split], {name: v for (name, _), v in zip(params[split:], values[split:])}
    elif binding == "one too many":
        args.append(1.0)
    elif binding == "one too few" and params:
        args.pop()
    elif binding == "unknown keyword":
        kwargs["embedding"] = 1.0
    elif binding == "twice" and params:
        kwargs[params[0][0]] = values[0]
    return cls, method, tuple(args), kwargs


# --- what a call may give -----------------------------------------------------------------


def check_notes(exc, converted):
    notes = getattr(exc, "__notes__", [])
    for note in notes:
        assert note.startswith("while processing '") and note[18:-1] in PARAMETER_NAMES, note
    if not converted:
        assert not notes, notes


def check_exception(exc, panic, full_name):
    """exc is one of the documented outcomes of a failed call of full_name."""
    noted = bool(getattr(exc, "__notes__", None))
    text = str(exc)
    if isinstance(exc, (panic, MemoryError)):
        return
    if isinstance(exc, (TypeError, OverflowError)):
        # Binding failures name the method and carry no note; conversion failures carry one.
        assert noted or (isinstance(exc, TypeError) and text.startswith(full_name + " ")), repr(exc)
        check_notes(exc, converted=noted)
        return
    if isinstance(exc, ValueError):
        assert noted or text in FIXED_VALUE_ERRORS, repr(exc)
        check_notes(exc, converted=noted)
        return
    # What the caller's own objects raise comes back unchanged, with the parameter's note
    # (a memoryview of two dimensions cannot be iterated).
    if isinstance(exc, (Boom, NotImplementedError)):
        assert noted, repr(exc)
        check_notes(exc, converted=True)
        return
    if isinstance(exc, RuntimeError):
        assert text in BORROW_ERRORS or text.startswith(LAYOUT_ERROR), repr(exc)
        return
    raise AssertionError(f"undocumented exception {exc!r}") from exc


def check_result(cls, method, result):
    if method == "__new__":
        assert type(result) is getattr(sorvela, cls)
    elif method.startswith("add_"):
        assert result is None
    elif method == "run_selection":
        assert type(result) is list and all(type(i) is int and i >= 0 for i in result)
    elif method == "calculate_2d_embedding":
        assert type(result) is list
        assert all(type(p) is tuple and len(p) == 2 and all(type(c) is float for c in p) for p in result)
    else:
        assert type(result) is list and all(type(s) is float for s in result)


def run(world, call, panic):
    cls, method, args, kwargs = call
    target = getattr(sorvela, cls) if method == "__new__" else world.instances[cls]
    try:
        result = target(*args, **kwargs) if method == "__new__" else getattr(target, method)(*args, **kwargs)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # noqa: BLE001 - panics are BaseExceptions
        event(f"{cls}.{method}: {type(exc).__name__}")
        check_exception(exc, panic, f"{cls}.{method}()")
        return
    event(f"{cls}.{method}: result")
    check_result(cls, method, result)
    if method == "__new__":
        world.instances[cls] = result


def check_usable(world):
    """No borrow is left behind: an exclusive borrow of each Selection succeeds."""
    with pytest.raises(TypeError) as info:
        world.instances["Selection"].add_weighting_strategy(None, 1.0)
    assert info.value.__notes__ == ["while processing 'weights'"]


def fuzz(data, panic, huge):
    world = World()
    n, d = data.draw(st.integers(0, 6)), data.draw(st.integers(0, 4))
    for call in data.draw(st.lists(calls(world, huge, n, d), min_size=1, max_size=6)):
        run(world, call, panic)
        check_usable(world)


@pytest.mark.filterwarnings("ignore")  # numpy's casts of complex and deprecated conversions
@FUZZ
@given(data=st.data())
def test_hostile_calls_raise_only_documented_exceptions(data, panic_exception):
    fuzz(data, panic_exception, huge=False)


# Counts, lengths and views too large to allocate for. Kept apart from the test above
# because the sanitizer's allocator ends the process where std::bad_alloc is expected.
@pytest.mark.allocation_failure
@pytest.mark.filterwarnings("ignore")
@settings(FUZZ, max_examples=60)
@given(data=st.data())
def test_hostile_calls_with_huge_sizes(data, panic_exception):
    fuzz(data, panic_exception, huge=True)


# --- arrays read as their items are walked ---------------------------------------------


@pytest.mark.filterwarnings("ignore")
@FUZZ
@given(kind=st.sampled_from(sorted(READ)), data=st.data())
def test_arrays_read_like_their_walked_items(kind, data):
    indices = kind.startswith("index")
    depth = 2 if kind in (MATRIX, INDEX_LISTS) else 1
    arg = data.draw(arrays(depth, indices))
    width = arg.shape[-1] if arg.ndim == 2 and len(arg) else 0
    assert outcome(READ[kind], arg, width) == outcome(READ[kind], walked(arg, depth), width)
