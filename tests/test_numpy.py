"""Arrays and other buffer exporters as sequence arguments.

An object that exports its numbers as a buffer is read straight from memory. Whatever
the layout or the item type, the values must be those of the same numbers as Python
lists, and every input the memory is not read for (or that fails) must behave exactly
as when its items are walked one by one: same values, or same exception, message and
note. The converted values are observed through what the classes compute from them.
"""

import array
import warnings

import numpy as np
import pytest
import sorvela

Selection = sorvela.Selection
N_OBJECTS = 16  # index lists point into this many one-dimensional object embeddings


# --- observing what an argument converts to -------------------------------------------


def outcome(read, arg, *extra):
    """The values read back, or the exception raised: its type, message and notes."""
    try:
        return read(arg, *extra)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # noqa: BLE001 - panics are BaseExceptions too
        return type(exc), str(exc), getattr(exc, "__notes__", None)


def exact(values):
    """Floats compared bit for bit, NaN equal to NaN."""
    return [float.hex(v) for v in values]


def length(arg):
    try:
        return len(arg)
    except TypeError:
        return 0


def read_matrix(arg, width):
    # Scores against the origin follow the row norms; against a slanted point they also
    # follow the column order.
    keys = sorvela.Similarity(arg)
    return [exact(keys.calculate_similarity([query])) for query in ([0.0] * width, list(range(1, width + 1)))]


def read_float_list(arg, _width=None):
    selection = Selection()
    selection.add_weighting_strategy(arg, 1.0)
    n = length(arg)
    return selection.run_selection([], n, n)  # in order of weight


def read_index_list(arg, _width=None):
    return Selection().run_selection(arg, 1, length(arg))  # the preselected indices, as given


def read_index_lists(arg, _width=None):
    # Object o sits at position o: the similarity orders follow each sample's smallest and
    # largest object index, the diversifying order its mean position.
    objects = [[float(o)] for o in range(N_OBJECTS)]
    n = length(arg)
    orders = []
    for query in ([0.0], [float(N_OBJECTS)]):
        selection = Selection()
        selection.add_subpart_similarity_strategy(objects, [query], arg, 1.0)
        orders.append(selection.run_selection([], n, n))
    selection = Selection()
    selection.add_subpart_diversifying_strategy(objects, arg, 1.0)
    orders.append(selection.run_selection([0], n, n))
    return orders


READ = {"matrix": read_matrix, "float list": read_float_list,
        "index list": read_index_list, "index lists": read_index_lists}
DEPTH = {"matrix": 2, "float list": 1, "index list": 1, "index lists": 2}


class Walked:
    """Offers the items of a buffer exporter through len and iteration only: the object as
    the conversion sees it when it walks the items one by one."""

    def __init__(self, obj, depth):
        self.obj, self.depth = obj, depth

    def __len__(self):
        return len(self.obj)

    def __getitem__(self, i):  # a sequence, though only ever iterated
        raise AssertionError("iterated, not indexed")

    def __iter__(self):
        for item in self.obj:
            yield walked(item, self.depth - 1)


def walked(obj, depth):
    exporters = (np.ndarray, memoryview, bytes, bytearray, array.array)
    return Walked(obj, depth) if depth > 0 and isinstance(obj, exporters) else obj


# --- arrays of every item type and layout ---------------------------------------------

DTYPES = ["float32", "float64", "float16", "int8", "uint8", "int16", "uint16", "int32", "uint32",
          "int64", "uint64", "bool"]
INTEGERS = [d for d in DTYPES if "int" in d]


def sample(dtype, shape, indices=False):
    """Seeded values of dtype: below N_OBJECTS for index lists; otherwise spread over the
    type (float64 values not exact in float32, integers up to 2**62)."""
    rng = np.random.default_rng(7)
    dt = np.dtype(dtype)
    if indices:
        return rng.integers(0, N_OBJECTS, shape).astype(dt)
    if dt.kind == "f":
        return (rng.standard_normal(shape) * 100).astype(dt)
    if dt.kind == "b":
        return rng.integers(0, 2, shape).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(max(info.min, -2**62), min(info.max, 2**62), shape, endpoint=True, dtype=dt)


def unaligned(a):
    data = np.ascontiguousarray(a)
    return np.frombuffer(b"\0" + data.tobytes(), dtype=a.dtype, offset=1).reshape(a.shape)


LAYOUTS_2D = {
    "contiguous": lambda a: np.ascontiguousarray(a[:, :5]),
    "stepped": lambda a: a[::2, ::-3],
    "transposed": lambda a: a.T,
    "fortran": np.asfortranarray,
    "one row": lambda a: a[:1],
    "no rows": lambda a: a[:0],
    "empty rows": lambda a: a[:, :0],
    "broadcast row": lambda a: np.broadcast_to(a[1], (3, a.shape[1])),
    "unaligned": unaligned,
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "list of row arrays": lambda a: list(a[::2, ::-3]),
}
LAYOUTS_1D = {
    "contiguous": lambda v: v,
    "stepped": lambda v: v[1::3],
    "reversed": lambda v: v[::-1],
    "empty": lambda v: v[:0],
    "one item": lambda v: v[:1],
    "unaligned": unaligned,
    "byte-swapped": lambda v: v.astype(v.dtype.newbyteorder()),
}


def as_lists(arg):
    return arg.tolist() if isinstance(arg, np.ndarray) else [row.tolist() for row in arg]


def width_of(arg):
    return np.shape(np.asarray(arg))[-1] if length(arg) else 0


@pytest.mark.parametrize("layout", LAYOUTS_2D)
@pytest.mark.parametrize("kind, dtype", [("matrix", d) for d in DTYPES] + [("index lists", d) for d in INTEGERS])
def test_two_dimensional_arrays_convert_like_their_lists(kind, dtype, layout):
    arg = LAYOUTS_2D[layout](sample(dtype, (6, 9), indices=kind == "index lists"))
    read = READ[kind]
    expected = outcome(read, as_lists(arg), width_of(arg))
    assert outcome(read, arg, width_of(arg)) == expected


@pytest.mark.parametrize("layout", LAYOUTS_1D)
@pytest.mark.parametrize("kind, dtype", [("float list", d) for d in DTYPES] + [("index list", d) for d in INTEGERS])
def test_one_dimensional_arrays_convert_like_their_lists(kind, dtype, layout):
    values = sample(dtype, 12)
    if kind == "index list":
        values = np.where(values < 0, ~values, values)
        values[-1] = np.iinfo(values.dtype).max  # read back exactly, however large
    arg = LAYOUTS_1D[layout](values)
    assert outcome(READ[kind], arg) == outcome(READ[kind], arg.tolist())


@pytest.mark.parametrize("values", [
    np.array([1e39, -1e39, np.nan, -0.0, 5e-324, 3.0]),
    np.array([1 + 2.0**-24, 1 + 3 * 2.0**-24, 1.5, 2.0]),  # halfway between floats: ties to even
    np.array([np.inf, np.nan, -0.0, 65504, 1.0], dtype=np.float16),
    np.array([2**-14, 1023 * 2**-24, 2**-15, 2**-24], dtype=np.float16),  # smallest normal, subnormals
    np.array([np.nan, -np.inf, 1.5, -0.0], dtype=np.float32),
    # Past 2**53 an integer rounds to float64 first: 2**60 + 2**36 + 1 becomes 2**60 + 2**36,
    # halfway between two floats, and then 2**60 (straight to float32 it would round up).
    np.array([2**60 + 2**36 + 1, 2**61, 3, 0], dtype=np.uint64),
    np.array([-(2**60 + 2**36 + 1), 2**61, -3, 0], dtype=">i8"),
    np.array([2**64 - 1, 2**63, 0], dtype=np.uint64),
])
def test_special_values_convert_like_their_lists(values):
    assert outcome(read_float_list, values) == outcome(read_float_list, values.tolist())
    column = values[:, None]
    assert outcome(read_matrix, column, 1) == outcome(read_matrix, column.tolist(), 1)


@pytest.mark.parametrize("kind, obj", [
    ("float list", b"\x03\x00\xff\x07"),
    ("float list", bytearray(b"\x03\x00\xff\x07")),
    *[("float list", array.array(code, [3, 0, 100, 7, 1])) for code in "bBhHiIlLqQfd"],
    ("float list", array.array("d", [0.1, 1e39, -2.5])),
    ("float list", memoryview(array.array("d", [0.1, 2.0, -2.5, 7.0]))[::-2]),
    ("float list", memoryview(b"\x01\x00\x02").cast("?")),
    ("float list", memoryview(np.arange(6, dtype=np.int16))[::-2]),
    ("index list", b"\x03\x00\xff\x07"),
    *[("index list", array.array(code, [3, 0, 100, 7, 1])) for code in "bBhHiIlLqQ"],
    ("index list", array.array("Q", [2**64 - 1])),
    ("index list", memoryview(array.array("L", [5, 6, 7, 8]))[1::2]),
    ("index list", memoryview(b"\x01\x00\x02").cast("?")),
    ("matrix", [b"\x03\x00", bytearray(b"\x01\x09"), array.array("f", [0.5, 2.0])]),
    ("index lists", [b"\x03\x00", array.array("H", [1, 9, 4]), memoryview(b"\x02")]),
], ids=repr)
def test_other_exporters_convert_like_their_items(kind, obj):
    def items(o, depth):
        return [items(i, depth - 1) for i in o] if depth > 1 else list(o)
    assert outcome(READ[kind], obj, 2) == outcome(READ[kind], items(obj, DEPTH[kind]), 2)


# --- objects the memory is not read for -----------------------------------------------


class Doubled(np.ndarray):
    """An array subclass whose items are not its memory."""

    def __iter__(self):
        return (2 * item for item in np.ndarray.__iter__(self))


def matrix_subclass(rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)


def released_view():
    view = memoryview(b"\x01\x02")
    view.release()
    return view


NOT_READ = [
    # Items the walk rejects: the same exception, message and note.
    ("index list", np.array([3, -1, 2])),
    ("index list", array.array("b", [3, -1])),
    ("index list", np.array([1.0, 2.0])),
    ("index list", np.array([True, False])),
    ("index list", np.array([[1, 2]])),
    ("index lists", np.array([[0, 1], [2, -3]])),
    ("index lists", [np.array([0, 1]), np.array([-1])]),
    ("index lists", np.array([[0.0, 1.0]])),
    ("index lists", np.arange(3)),
    ("float list", np.array(["1.0"])),
    ("float list", np.array([1.0, None], dtype=object)),
    ("float list", np.ones((2, 1))),
    ("matrix", np.arange(3.0)),
    ("matrix", np.array(["ab", "cd"])),
    ("matrix", np.ones((2, 2, 1))),
    ("matrix", matrix_subclass([[1.0, 2.0], [3.0, 4.0]])),
    ("float list", np.array([1.0, 3.0, 2.0]).view(Doubled)),
    ("index list", np.array([1, 3, 2]).view(Doubled)),
    ("matrix", np.array([[1.0, 3.0], [2.0, 5.0]]).view(Doubled)),
    ("matrix", memoryview(np.ones((2, 2)))),
    # Buffers that cannot be had.
    ("float list", np.array(["2024-01-01"], dtype="datetime64[D]")),
    ("float list", np.array([5, 2, 9], dtype="timedelta64")),  # items are numbers
    ("index list", released_view()),
    # Zero-dimensional arrays cannot be walked.
    *[(kind, np.array(3)) for kind in READ],
    # Memoryviews walk native formats only.
    ("float list", memoryview(np.ones(3, dtype=">f8"))),
    ("float list", memoryview(np.ones(3, dtype=np.float16))),
    # Read item by item and accepted: what the walk makes of them.
    ("float list", np.array([1 + 2j, 3.0])),
    ("float list", np.array([1.0, 2.0, 1.5], dtype=np.longdouble)),
    ("float list", np.ma.array([1.0, 2.0, 3.0], mask=[0, 1, 0])),
    ("float list", np.array([2.0, 1.0, 3.0], dtype=object)),
    ("matrix", np.array([np.array([1.0]), np.array([2.0, 3.0])], dtype=object)),
    ("index lists", np.array([np.array([1, 2]), np.array([3])], dtype=object)),
]


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("kind, obj", NOT_READ, ids=lambda v: repr(v).replace("\n", ""))
def test_objects_not_read_from_memory_behave_as_their_items(kind, obj):
    got = outcome(READ[kind], obj, 2)
    assert got == outcome(READ[kind], walked(obj, DEPTH[kind]), 2)


def test_rejected_items_keep_the_message_and_note():
    with pytest.raises(OverflowError) as info:
        Selection().run_selection(np.array([3, -1]), 5, 2)
    assert str(info.value) == "can't convert negative int to unsigned"
    assert info.value.__notes__ == ["while processing 'preselected_indices'"]
    with pytest.raises(TypeError) as info:
        sorvela.Similarity(np.arange(3.0))
    assert str(info.value) == "'float64' object is not an instance of 'Sequence'"
    assert info.value.__notes__ == ["while processing 'key_embeddings'"]


# --- every sequence parameter, and what is kept of the array --------------------------


def _arguments():
    rng = np.random.default_rng(3)
    return {
        "embeddings": rng.standard_normal((40, 6))[:, ::-1],
        "keys": rng.standard_normal((30, 5))[::2],
        "queries": rng.standard_normal((5, 4)).astype(np.float32).T,
        "objects": rng.standard_normal((24, 5)).astype(np.float16),
        "subparts": rng.integers(0, 24, (40, 2)).astype(np.uint32),
        "distributions": rng.dirichlet(np.ones(3), 40),
        "target": np.array([0.2, 0.3, 0.5], dtype=np.float32),
        "weights": rng.uniform(0.1, 1.0, 80)[::2],
        "preselected": np.array([3, 17], dtype=np.int16),
    }


def _select(add):
    def run(a):
        selection = Selection()
        add(selection, a)
        return selection.run_selection(a["preselected"], 40, 10)
    return run


SCENARIOS = {
    "Similarity": lambda a: sorvela.Similarity(a["keys"]).calculate_similarity(a["queries"]),
    "Typicality": lambda a: sorvela.Typicality(a["embeddings"]).calculate_typicality(4),
    "TwoDimEmbedding": lambda a: sorvela.TwoDimEmbedding(a["embeddings"]).calculate_2d_embedding(),
    "weighting": _select(lambda s, a: s.add_weighting_strategy(a["weights"], 1.0)),
    "balancing": _select(lambda s, a: s.add_balancing_strategy(a["distributions"], a["target"], 1.0)),
    "diversifying": _select(lambda s, a: s.add_diversifying_strategy(a["embeddings"], 1.0)),
    "subpart diversifying": _select(
        lambda s, a: s.add_subpart_diversifying_strategy(a["objects"], a["subparts"], 1.0)),
    "subpart similarity": _select(
        lambda s, a: s.add_subpart_similarity_strategy(a["objects"], a["queries"], a["subparts"], 1.0)),
    "subpart typicality": _select(
        lambda s, a: s.add_subpart_typicality_strategy(a["objects"], a["subparts"], 1.0, 3)),
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_sequence_parameter_reads_arrays_like_lists(scenario):
    arrays = _arguments()
    lists = {name: value.tolist() for name, value in arrays.items()}
    assert SCENARIOS[scenario](arrays) == SCENARIOS[scenario](lists)


def test_the_array_is_copied_and_released():
    x = np.random.default_rng(5).standard_normal((30, 4)).astype(np.float32)
    similarity = sorvela.Similarity(x)
    before = similarity.calculate_similarity([[0.0] * 4])
    x[:] = 0
    assert similarity.calculate_similarity([[0.0] * 4]) == before
    # An exported buffer cannot be resized: these succeed only once the conversion, read
    # or declined, has let go of it.
    weights = bytearray(b"\x01\x02")
    Selection().add_weighting_strategy(weights, 1.0)
    weights.append(3)
    negative = array.array("q", [1, -1])
    with pytest.raises(OverflowError):
        Selection().run_selection(negative, 5, 2)
    negative.append(2)


@pytest.mark.allocation_failure
@pytest.mark.parametrize("item, shape", [(np.float32(1.0), (2**20, 2**20)), (np.uint8(1), (2**31, 2**31))])
def test_a_view_too_large_to_copy_raises_memory_error(item, shape):
    with pytest.raises(MemoryError):
        sorvela.Similarity(np.broadcast_to(item, shape))


EMPTY_ROWS = np.empty((2**61, 0), np.int8)  # no bytes, more rows than memory could index


@pytest.mark.parametrize("build", [
    lambda: sorvela.Similarity(EMPTY_ROWS),
    lambda: sorvela.Typicality(EMPTY_ROWS),
    lambda: sorvela.TwoDimEmbedding(EMPTY_ROWS),
    lambda: Selection().add_subpart_similarity_strategy([[1.0]], [[1.0]], EMPTY_ROWS, 1.0),
], ids=["Similarity", "Typicality", "TwoDimEmbedding", "subpart map"])
def test_an_array_of_countless_empty_rows_raises_memory_error_at_once(build):
    with pytest.raises(MemoryError):
        build()
