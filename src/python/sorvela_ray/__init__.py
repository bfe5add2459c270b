"""sorvela's selection and scores over embeddings held in shards, on Ray: the same results
as one machine.

    import ray, sorvela_ray

    ray.init()
    shards = [ray.put(part) for part in parts]      # or the numpy arrays themselves
    scores = sorvela_ray.similarity(shards, queries)
    typical = sorvela_ray.typicality(shards, 10)
    selection = sorvela_ray.ShardedSelection([len(part) for part in parts])
    selection.add_diversifying_strategy(shards, 1.0)
    picks = selection.run_selection([], 1000)

The selection (ShardedSelection, whose docstring tells more) keeps one Ray actor a shard.

A shard is a block of rows: a numpy array (or anything numpy makes a 2-D float array of),
or a Ray object reference to one; shards may be empty and of any sizes. A Ray Dataset may
stand for the shards, with `column=` naming its embedding column (a tensor column or a
list column): each of its blocks is a shard, in the Dataset's block order (Ray Data keeps
the input's order where its DataContext's execution_options.preserve_order is set). The results are
the lists that sorvela's classes give on all the rows at once, in shard order, bit for bit:

    sorvela_ray.similarity(shards, q)  == sorvela.Similarity(rows).calculate_similarity(q)
    sorvela_ray.typicality(shards, k)  == sorvela.Typicality(rows).calculate_typicality(k)

with rows the shards' rows concatenated. Each shard's work runs as a Ray task beside its
rows in the object store: similarity sends the queries to every shard; typicality searches
every shard against itself and every pair of shards once, both ways (each row's K nearest
are among all rows), then merges each shard's lists. The scores' means are summed from
per-shard block sums in the module's fixed order (float_sums).

A shard whose worker dies mid-call raises ShardError naming the shard; an error inside a
shard's work is raised as itself with a note naming the shard. Ctrl-C cancels the work of
every shard and raises KeyboardInterrupt. Nothing is returned in part.
"""

from __future__ import annotations

import collections
import os
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple

import numpy as np

import sorvela
import _sorvela_shards as _native  # registered by the import of sorvela

__all__ = ["ShardError", "ShardedSelection", "SelectionShard", "dataset_shards", "similarity", "typicality",
           "nearest_query_distances", "nearest_rows", "nearest_rows_both_ways", "nearest_rows_within",
           "float_sums", "closeness_means", "use_threads"]

# The native pieces the shards' work is made of (their docstrings say what each gives).
nearest_query_distances: Callable[[Any, Any], List[float]] = _native.nearest_query_distances
nearest_rows: Callable[[Any, Any, int], Tuple[List[float], List[int]]] = _native.nearest_rows
nearest_rows_both_ways: Callable[[Any, Any, int, int], Tuple[Tuple[List[float], List[int]], Tuple[List[float], List[int]]]] = (
    _native.nearest_rows_both_ways)
nearest_rows_within: Callable[[Any, int], Tuple[List[float], List[int]]] = _native.nearest_rows_within
float_sums: Callable[[Any], List[float]] = _native.float_sums
closeness_means: Callable[[Any, float], List[float]] = _native.closeness_means
use_threads: Callable[[int], None] = _native.use_threads

# The module's sums take values in blocks of this many, from the first (float_sums).
SUM_BLOCK = 256
# Up to this many neighbours a row's values are summed in ascending order, beyond it in
# order of the neighbours' indices (as sorvela.Typicality sums them).
MOST_HELD_NEIGHBOURS = 256


class ShardError(RuntimeError):
    """A shard's worker died (or its rows were lost) during a call; `shard` is its index."""

    def __init__(self, shard: int, cause: BaseException) -> None:
        super().__init__(f"shard {shard} failed: {type(cause).__name__}: {cause}")
        self.shard = shard


def _ray() -> Any:
    try:
        import ray  # noqa: PLC0415 - the extra sorvela[ray] brings it
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError("sorvela_ray needs Ray: pip install 'sorvela[ray]'") from e
    return ray


# --- Sums in pieces -------------------------------------------------------------------


def _piece(values: np.ndarray, start: int) -> Tuple[int, np.ndarray, List[Tuple[int, np.ndarray]]]:
    """The part of the fixed-order sum of a long array that values (its elements start ..
    start + len - 1) holds: the sums of the whole blocks inside it, with the index of the
    first, and the values of the blocks it shares with its neighbours, by block index."""
    values = np.ascontiguousarray(values, dtype=np.float32).reshape(-1)
    n = len(values)
    head = min(n, (-start) % SUM_BLOCK)
    whole = (n - head) // SUM_BLOCK * SUM_BLOCK
    sums = np.asarray(float_sums(values[head:head + whole].reshape(-1, SUM_BLOCK)) if whole else [],
                      dtype=np.float32)
    shared = []
    if head:
        shared.append((start // SUM_BLOCK, values[:head]))
    if head + whole < n:
        shared.append(((start + head + whole) // SUM_BLOCK, values[head + whole:]))
    return (start + head) // SUM_BLOCK, sums, shared


def _total(pieces: Iterable[Tuple[int, np.ndarray, List[Tuple[int, np.ndarray]]]]) -> np.float32:
    """The fixed-order sum of the array whose pieces these are, given in array order."""
    blocks: dict[int, float] = {}
    shared: dict[int, List[np.ndarray]] = collections.defaultdict(list)
    for first, sums, edges in pieces:
        for j, s in enumerate(sums):
            blocks[first + j] = float(s)
        for b, values in edges:
            shared[b].append(values)
    for b, parts in shared.items():
        blocks[b] = float_sums([np.concatenate(parts)])[0]
    ordered = np.asarray([blocks[b] for b in sorted(blocks)], dtype=np.float32)
    if len(ordered) == 0:
        return np.float32(0.0)
    if len(ordered) == 1:
        return np.float32(ordered[0])
    return np.float32(float_sums([ordered])[0])


def _mean(total: np.float32, count: int) -> float:
    """total / count in 32-bit floats, as the module divides."""
    return float(np.float32(total) / np.float32(count))


# --- The work of one shard (run as Ray tasks) --------------------------------------------


def _rows(shard: Any) -> np.ndarray:
    rows = np.asarray(shard)
    if rows.dtype == object and rows.ndim == 1:  # one array a row, as a list column gives them
        rows = np.stack([np.asarray(r, dtype=np.float32) for r in rows]) if len(rows) else rows.astype(np.float32)
    rows = np.asarray(rows, dtype=np.float32)
    if rows.ndim == 1 and rows.size == 0:
        return rows.reshape(0, 0)
    if rows.ndim != 2:
        raise ValueError(f"a shard must be a 2-D array of rows, got {rows.ndim} dimensions")
    return rows


def _fetch(shard: Any) -> Any:
    """A shard's rows: from the object store where shard is a reference to them."""
    if isinstance(shard, np.ndarray):
        return shard
    ray = _ray()
    return ray.get(shard) if isinstance(shard, ray.ObjectRef) else shard


def _shape(shard: Any) -> Tuple[int, int]:
    rows = _rows(shard)
    return rows.shape[0], rows.shape[1]


def _similarity_distances(shard: Any, queries: Any, start: int) -> Tuple[Any, np.ndarray]:
    distances = np.asarray(nearest_query_distances(_rows(shard), queries), dtype=np.float32)
    return _piece(distances, start), distances


def _closeness(deltas: np.ndarray, mean: float) -> np.ndarray:
    return np.asarray(closeness_means(deltas, mean), dtype=np.float32)


def _found(distances: List[float], indices: List[int], rows: int, k: int, start: int) -> Tuple[np.ndarray, np.ndarray]:
    """A search's flat lists as rows x k arrays, the indices made global."""
    return (np.asarray(distances, dtype=np.float32).reshape(rows, k),
            np.asarray(indices, dtype=np.int64).reshape(rows, k) + start)


def _within(shard: Any, k: int, start: int) -> Tuple[np.ndarray, np.ndarray]:
    """A shard's rows' k nearest among its own rows (its own at the largest distance)."""
    rows = _rows(_fetch(shard))
    kt = min(k, len(rows))
    return _found(*nearest_rows_within(rows, kt), len(rows), kt, start)


def _both_ways(first: Any, second: Any, k: int, first_start: int,
               second_start: int) -> Tuple[Tuple[np.ndarray, np.ndarray], Tuple[np.ndarray, np.ndarray]]:
    """Two shards' rows' k nearest among each other's, each product serving both."""
    a, b = _rows(_fetch(first)), _rows(_fetch(second))
    ka, kb = min(k, len(b)), min(k, len(a))
    (da, ia), (db, ib) = nearest_rows_both_ways(a, b, ka, kb)
    return _found(da, ia, len(a), ka, second_start), _found(db, ib, len(b), kb, first_start)


def _merge(start: int, k: int, *found: Tuple[np.ndarray, np.ndarray]) -> Tuple[Any, np.ndarray]:
    """A shard's rows' k nearest among all rows from the lists found against each shard
    (distances in the order their sum takes them, as roots), with the piece of the mean's
    sum they hold."""
    d = np.concatenate([f[0] for f in found], axis=1)
    i = np.concatenate([f[1] for f in found], axis=1)
    order = np.lexsort((i, d), axis=1)[:, :k]  # by distance, then by index
    d = np.take_along_axis(d, order, axis=1)
    if k > MOST_HELD_NEIGHBOURS:
        i = np.take_along_axis(i, order, axis=1)
        d = np.take_along_axis(d, np.argsort(i, axis=1, kind="stable"), axis=1)
    roots = np.sqrt(d)
    if k > MOST_HELD_NEIGHBOURS:  # the mean of per-row sums
        piece = _piece(np.asarray(float_sums(roots), dtype=np.float32), start)
    else:  # the mean of every value, row after row
        piece = _piece(roots.reshape(-1), start * k)
    return piece, roots


def _neighbours_in_process(shards: Sequence[Any], k: int) -> List[Tuple[Any, np.ndarray]]:
    """The merged lists of every non-empty shard, computed here one search after another
    (what the tasks of typicality do, for tests and benchmarks)."""
    starts = [int(v) for v in np.cumsum([0] + [len(s) for s in shards[:-1]])]
    live = [s for s in range(len(shards)) if len(shards[s])]
    found: dict[int, List[Tuple[np.ndarray, np.ndarray]]] = {s: [_within(shards[s], k, starts[s])] for s in live}
    for x, s in enumerate(live):
        for t in live[x + 1:]:
            mine, theirs = _both_ways(shards[s], shards[t], k, starts[s], starts[t])
            found[s].append(mine)
            found[t].append(theirs)
    return [_merge(starts[s], k, *found[s]) for s in live]


# --- Running shards' work and gathering it ---------------------------------------------


def _gather(ray: Any, refs: Sequence[Any], shards: Iterable[int], running: Sequence[Any] = (),
            force: bool = True) -> List[Any]:
    """The values of refs (one per shard, named by `shards`), or the first failure as the
    caller should see it; on any failure or Ctrl-C, refs and the tasks `running` for them
    are cancelled (actor calls, force False: those queued are dropped, those running end
    their step, as an actor's state must stay whole)."""
    try:
        values = []
        for ref, shard in zip(refs, shards):
            try:
                values.append(ray.get(ref))
            except ray.exceptions.RayTaskError as e:
                cause = e.cause if isinstance(e.cause, BaseException) else e
                cause.add_note(f"in shard {shard}")
                raise cause from None
            except (ray.exceptions.WorkerCrashedError, ray.exceptions.ObjectLostError,
                    ray.exceptions.RayActorError, ray.exceptions.TaskCancelledError) as e:
                raise ShardError(shard, e) from e
        return values
    except BaseException:
        # Native work does not see a polite cancel (an exception raised in the worker's
        # thread waits for the call to return): the workers are ended, the rows stay in the
        # object store. Only work whose outcome is not yet known: a forced cancel of a task
        # whose failure has come but whose worker's reply has not aborts this process (Ray
        # then finds the task ended twice).
        unique = list(dict.fromkeys([*refs, *running]))
        try:
            _, pending = ray.wait(unique, num_returns=len(unique), timeout=0)
        except Exception:  # noqa: BLE001 - the refs could not be asked: cancel them all
            pending = unique
        for ref in pending:
            try:
                ray.cancel(ref, force=force)
            except Exception:  # noqa: BLE001 - already finished or gone
                pass
        raise


def _in_shard(function: Callable[..., Any], *args: Any) -> Any:
    """function(*args) in a Ray worker, on as many threads as the task has CPUs: Ray sets
    OMP_NUM_THREADS for each task, but the module read it when the worker first loaded it."""
    threads = os.environ.get("OMP_NUM_THREADS", "")
    if threads.isdigit() and int(threads) > 0:
        use_threads(int(threads))
    return function(*args)


def _dataset_blocks(shards: Any, column: Any) -> Any:
    """A Ray Dataset's column as one shard a block, in the Dataset's block order; any other
    shards as they are."""
    try:
        from ray.data import Dataset  # noqa: PLC0415 - Ray Data is optional
    except ImportError:
        is_dataset = False
    else:
        is_dataset = isinstance(shards, Dataset)
    if is_dataset:
        if column is None:
            raise ValueError("column must name the Dataset's embedding column")
        return shards.to_numpy_refs(column=column)
    if column is not None:
        raise ValueError("column applies to a Ray Dataset only")
    return shards


def dataset_shards(dataset: Any, column: str) -> List[Any]:
    """A Ray Dataset's column as shards: one object reference a block, in the Dataset's
    block order (for ShardedSelection and its adders, which take shards as lists)."""
    refs: List[Any] = list(_dataset_blocks(dataset, column))
    return refs


class _Shards:
    """The shards of a call in the object store, with their sizes and first rows."""

    def __init__(self, ray: Any, shards: Any, cpus_per_shard: float, column: Any = None) -> None:
        self.ray = ray
        self.cpus = cpus_per_shard
        shards = _dataset_blocks(shards, column)
        self.refs = [s if isinstance(s, ray.ObjectRef) else ray.put(_rows(s)) for s in shards]
        # Reading shapes holds no CPU: the actors of a selection may hold them all.
        shape = ray.remote(max_retries=0, num_cpus=0)(_shape)
        shapes = _gather(ray, [shape.remote(r) for r in self.refs], range(len(self.refs)))
        self.sizes = [n for n, _ in shapes]
        widths = {d for n, d in shapes if n > 0}
        if len(widths) > 1:
            raise ValueError(f"the shards' rows differ in width: {sorted(widths)}")
        self.starts = list(np.cumsum([0] + self.sizes[:-1]).tolist())
        self.total = sum(self.sizes)
        self.nonempty = [s for s, n in enumerate(self.sizes) if n > 0]

    def task(self, function: Callable[..., Any], returns: int = 1) -> Any:
        """A Ray task that runs function(*args) as _in_shard does: task.remote(function, *args)."""
        return self.ray.remote(max_retries=0, num_returns=returns, num_cpus=self.cpus)(_in_shard)

    def run(self, function: Callable[..., Any], args_of: Callable[[int], Tuple[Any, ...]], returns: int = 1) -> List[Any]:
        """function(*args_of(s)) on every non-empty shard s, as Ray tasks; their object refs."""
        task = self.task(function, returns)
        return [task.remote(function, *args_of(s)) for s in self.nonempty]


def similarity(shards: Any, query_embeddings: Any, *, column: Optional[str] = None,
               cpus_per_shard: float = 1) -> List[float]:
    """sorvela.Similarity(rows).calculate_similarity(query_embeddings) for the rows of the
    shards concatenated, computed shard by shard. shards: arrays or object references to
    them, or a Ray Dataset whose `column` holds the embeddings (one shard a block, rows in
    the Dataset's block order). Each shard's task asks Ray for cpus_per_shard CPUs and runs
    that many threads."""
    ray = _ray()
    parts = _Shards(ray, shards, cpus_per_shard, column)
    if parts.total == 0:
        raise ValueError("Empty list of key_embeddings is not supported")
    queries = ray.put(np.asarray(query_embeddings, dtype=np.float32))
    refs = parts.run(_similarity_distances, lambda s: (parts.refs[s], queries, parts.starts[s]), returns=2)
    pieces = _gather(ray, [r[0] for r in refs], parts.nonempty)
    mean = _mean(_total(pieces), parts.total)
    closeness = parts.run(lambda distances: _closeness(distances.reshape(-1, 1), mean),
                          lambda s: (refs[parts.nonempty.index(s)][1],))
    return [float(v) for scores in _gather(ray, closeness, parts.nonempty) for v in scores]


def typicality(shards: Any, num_nearest_neighbors: int, *, column: Optional[str] = None,
               cpus_per_shard: float = 1) -> List[float]:
    """sorvela.Typicality(rows).calculate_typicality(num_nearest_neighbors) for the rows of
    the shards concatenated, computed shard by shard (shards, column and cpus_per_shard as
    for similarity)."""
    ray = _ray()
    parts = _Shards(ray, shards, cpus_per_shard, column)
    if parts.total < 2:
        raise ValueError("At least 2 embeddings are required")
    if int(num_nearest_neighbors) < 1:
        raise ValueError("num_nearest_neighbors must be positive")
    k = min(int(num_nearest_neighbors), parts.total - 1)
    # Every shard against itself, every pair of shards once (each product serving both),
    # then each shard's lists merged.
    live, starts = parts.nonempty, parts.starts
    within = parts.task(_within)
    both_ways = parts.task(_both_ways, returns=2)
    found: dict[int, List[Any]] = {s: [within.remote(_within, parts.refs[s], k, starts[s])] for s in live}
    for x, s in enumerate(live):
        for t in live[x + 1:]:
            mine, theirs = both_ways.remote(_both_ways, parts.refs[s], parts.refs[t], k, starts[s], starts[t])
            found[s].append(mine)
            found[t].append(theirs)
    merge = parts.task(_merge, returns=2)
    refs = [merge.remote(_merge, starts[s], k, *found[s]) for s in live]
    running = [r for lists in found.values() for r in lists]
    pieces = _gather(ray, [r[0] for r in refs], live, running)
    mean = _mean(_total(pieces), parts.total * k)
    closeness = parts.run(_closeness, lambda s: (refs[parts.nonempty.index(s)][1], mean))
    return [float(v) for scores in _gather(ray, closeness, parts.nonempty) for v in scores]


from ._selection import SelectionShard, ShardedSelection  # noqa: E402 - uses the helpers above
