"""ShardedSelection: sorvela.Selection over samples held in shards, one Ray actor a shard."""

from __future__ import annotations

import math
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

import _sorvela_shards as _native  # registered by the import of sorvela

SelectionShard = _native.SelectionShard

# A history entry: a run's start, or a sample informed (its shard, its index there, the
# record every other shard takes).
_BEGIN: Tuple[Any, ...] = ("begin",)
_Entry = Tuple[Any, ...]
# Seconds to wait for the CPUs of the shards' actors to be free.
_CPU_WAIT = 10.0


class _ShardActor:
    """One shard's part of a selection (run as a Ray actor): a SelectionShard, and how far
    into the selection's history it has come."""

    def __init__(self, shard: int, rows: int, threads: int = 0) -> None:
        if threads > 0:
            _native.use_threads(threads)
        self.shard = shard
        self.native = SelectionShard(shard, rows)
        self.taken = 0

    def add(self, method: str, *args: Any) -> None:
        getattr(self.native, method)(*args)

    def records(self, indices: Sequence[int]) -> List[bytes]:
        return [self.native.sample_record(int(i)) for i in indices]

    def step(self, start: int, entries: Sequence[_Entry], propose: bool) -> Optional[Tuple[Any, ...]]:
        """Takes the history's entries from position `start` on (those taken before are
        passed over, so a step repeated after a failure takes nothing twice), then, with
        `propose`, the shard's best candidate with its record."""
        if start > self.taken:
            raise RuntimeError(f"shard {self.shard} has taken {self.taken} entries, not {start}")
        for position, entry in enumerate(entries, start):
            if position < self.taken:
                continue
            if entry[0] == "begin":
                self.native.begin_run()
            elif entry[1] == self.shard:
                self.native.take(entry[2])
            else:
                self.native.take_record(entry[3])
            self.taken += 1
        if not propose:
            return None
        proposal = self.native.propose()
        if proposal is None:
            return None
        return (*proposal, self.native.sample_record(proposal[1]))


class ShardedSelection:
    """sorvela.Selection over samples held in shards, with the same picks.

        selection = sorvela_ray.ShardedSelection([len(p) for p in parts])
        selection.add_diversifying_strategy([ray.put(p) for p in parts], 1.0)
        picks = selection.run_selection([], 1000)

    shard_sizes: the number of samples of each shard, in the order of the samples' global
    indices (shard 0 holds samples 0 .. shard_sizes[0] - 1, and so on), or the shards
    themselves (arrays or references; dataset_shards makes them of a Ray Dataset's column);
    shards may be empty.
    Every adder takes what sorvela.Selection's adder takes, as one piece a shard (a numpy
    array, anything numpy makes one of, or a Ray object reference to one), each piece with
    its shard's samples; the subpart strategies take one object array a shard and, for each
    shard, the lists of its samples' objects by their index in that shard's objects.
    Each non-empty shard lives in a Ray actor, which holds its rows and its strategies'
    state and keeps cpus_per_shard CPUs for the selection's life (running that many
    threads, at least one): on a cluster with fewer CPUs than the shards ask for, give a
    fraction. One round of messages makes a pick: every shard proposes its best candidate,
    the best one is picked, every shard takes it in.

    run_selection(preselected_indices, n_samples_to_select) returns what Selection's
    run_selection(preselected_indices, sum(shard_sizes), n_samples_to_select) returns on
    all rows at once, and strategy state carries over between runs in the same way.

    A shard whose actor dies raises ShardError naming it; the picks made before stay
    informed (last_result holds the run's result so far, as after Ctrl-C), and the next
    call starts the shard again from its data in the object store and everything it was
    told. Ctrl-C stops every shard after its current step.
    """

    def __init__(self, shard_sizes: Sequence[Any], *, cpus_per_shard: float = 1) -> None:
        from . import _ray  # noqa: PLC0415 - the package's own import of Ray

        self._ray = _ray()
        sizes = list(shard_sizes)
        if any(not isinstance(n, (int, np.integer)) for n in sizes):  # the shards themselves
            sizes = [shape[0] if shape else 0 for shape in self._shapes(self._pieces(sizes, "shards", len(sizes)))]
        self.sizes = [int(n) for n in sizes]
        if any(n < 0 for n in self.sizes):
            raise ValueError("shard sizes must not be negative")
        self.starts = [int(v) for v in np.cumsum([0] + self.sizes[:-1])]
        self.total = sum(self.sizes)
        self.live = [s for s, n in enumerate(self.sizes) if n > 0]
        self.cpus = cpus_per_shard
        self._run_start = 0
        self._adds: List[Tuple[str, Dict[int, Tuple[Any, ...]]]] = []
        self._history: List[_Entry] = []
        self._actors: Dict[int, Any] = {}
        self._taken: Dict[int, int] = {}

    @property
    def last_result(self) -> List[int]:
        """The result of the last run, or of the run under way so far: after a failure or
        Ctrl-C, the picks every shard has been told of."""
        return [self.starts[entry[1]] + entry[2] for entry in self._history[self._run_start:]]

    # --- actors ---------------------------------------------------------------------------

    def _actor_class(self) -> Any:
        return self._ray.remote(num_cpus=self.cpus, max_restarts=0, max_task_retries=0)(_ShardActor)

    def _start(self) -> None:
        """An actor for every live shard that has none: its strategies added again from the
        object store; it takes the history at its next step."""
        missing = [s for s in self.live if s not in self._actors]
        if not missing:
            return
        # Actors that wait for CPUs would wait for ever: CPUs that other actors are giving
        # back are waited for a while, then the call fails.
        deadline = time.monotonic() + _CPU_WAIT
        while (free := self._ray.available_resources().get("CPU", 0)) < len(missing) * self.cpus:
            if time.monotonic() > deadline:
                raise ValueError(f"{len(missing)} shards of {self.cpus:g} CPUs do not fit the cluster's {free:g} "
                                 f"free CPUs: give a smaller cpus_per_shard")
            time.sleep(0.1)
        actor_class = self._actor_class()
        threads = max(1, math.ceil(self.cpus))
        for s in missing:
            self._actors[s] = actor_class.remote(s, self.sizes[s], threads)
            self._taken[s] = 0
        refs, shards = [], []
        for method, args in self._adds:
            for s in missing:
                refs.append(self._actors[s].add.remote(method, *args[s]))
                shards.append(s)
        self._call(refs, shards)

    def _call(self, refs: Sequence[Any], shards: Sequence[int]) -> List[Any]:
        """The values of actor calls, one per shard named; a dead shard's actor is dropped
        (the next call starts it again) and raised as ShardError."""
        from . import ShardError, _gather  # noqa: PLC0415

        try:
            return _gather(self._ray, refs, shards, force=False)
        except ShardError as e:
            self._drop(e.shard)
            raise

    def _drop(self, shard: int) -> None:
        actor = self._actors.pop(shard, None)
        self._taken.pop(shard, None)
        if actor is not None:
            try:
                self._ray.kill(actor)
            except Exception:  # noqa: BLE001 - already gone
                pass

    def _steps(self, propose: bool) -> Dict[int, Any]:
        """Every live shard takes the history it has not taken; with propose, their
        proposals by shard."""
        end = len(self._history)
        refs = [self._actors[s].step.remote(self._taken[s], self._history[self._taken[s]:], propose)
                for s in self.live]
        values = self._call(refs, self.live)
        for s in self.live:
            self._taken[s] = end
        return dict(zip(self.live, values))

    # --- strategies -----------------------------------------------------------------------

    def _pieces(self, pieces: Any, name: str, shards: Optional[int] = None) -> List[Any]:
        """One object reference a shard (a piece put into the object store unless it is a
        reference already)."""
        pieces = list(pieces)
        shards = len(self.sizes) if shards is None else shards
        if len(pieces) != shards:
            raise ValueError(f"{name}: {len(pieces)} pieces for {shards} shards")
        return [p if isinstance(p, self._ray.ObjectRef) else self._ray.put(np.asarray(p)) for p in pieces]

    def _shapes(self, refs: Sequence[Any]) -> List[Tuple[int, ...]]:
        from . import _gather  # noqa: PLC0415

        shape = self._ray.remote(max_retries=0, num_cpus=0)(_shape_of)
        return _gather(self._ray, [shape.remote(r) for r in refs], range(len(refs)))

    def _check_rows(self, shapes: Sequence[Tuple[int, ...]], name: str, rows: Sequence[int]) -> None:
        for s, shape in enumerate(shapes):
            if (shape[0] if shape else 0) != rows[s]:
                raise ValueError(f"{name}: shard {s} has {shape[0] if shape else 0} rows, not {rows[s]}")

    def _check_width(self, shapes: Sequence[Tuple[int, ...]], name: str, rows: Sequence[int]) -> None:
        widths = {shape[1] for s, shape in enumerate(shapes) if rows[s] > 0 and len(shape) == 2}
        if len(widths) > 1:
            raise ValueError(f"{name}: the shards' rows differ in width: {sorted(widths)}")

    def _add(self, method: str, args: Dict[int, Tuple[Any, ...]]) -> None:
        """Adds a strategy on every live shard, or on none: a shard that refuses it makes
        every shard start again without it."""
        self._start()
        live = [s for s in self.live if s in args]
        try:
            self._call([self._actors[s].add.remote(method, *args[s]) for s in live], live)
        except BaseException:
            for s in list(self._actors):
                self._drop(s)
            raise
        self._adds.append((method, args))

    def add_weighting_strategy(self, weights: Sequence[Any], strength: float) -> None:
        """Selection.add_weighting_strategy: one weight a sample, one piece a shard."""
        refs = self._pieces(weights, "weights")
        self._check_rows(self._shapes(refs), "weights", self.sizes)
        self._add("add_weighting_strategy", {s: (refs[s], float(strength)) for s in self.live})

    def add_diversifying_strategy(self, embeddings: Sequence[Any], strength: float,
                                  stopping_condition_minimum_distance: Optional[float] = None) -> None:
        """Selection.add_diversifying_strategy: one embedding a sample, one piece a shard."""
        refs = self._pieces(embeddings, "embeddings")
        shapes = self._shapes(refs)
        self._check_rows(shapes, "embeddings", self.sizes)
        self._check_width(shapes, "embeddings", self.sizes)
        self._add("add_diversifying_strategy",
                  {s: (refs[s], float(strength), stopping_condition_minimum_distance) for s in self.live})

    def add_balancing_strategy(self, class_distributions: Sequence[Any], target: Sequence[float],
                               strength: float) -> None:
        """Selection.add_balancing_strategy: one class distribution a sample, one piece a shard."""
        refs = self._pieces(class_distributions, "class_distributions")
        shapes = self._shapes(refs)
        self._check_rows(shapes, "class_distributions", self.sizes)
        self._check_width(shapes, "class_distributions", self.sizes)
        target = [float(t) for t in target]
        self._add("add_balancing_strategy", {s: (refs[s], target, float(strength)) for s in self.live})

    def _objects(self, embeddings: Sequence[Any], mappings: Sequence[Any]) -> Tuple[List[Any], List[Any], List[int]]:
        refs = self._pieces(embeddings, "embeddings")
        lists = list(mappings)
        if len(lists) != len(self.sizes):
            raise ValueError(f"sample_to_subpart_indices: {len(lists)} pieces for {len(self.sizes)} shards")
        shapes = self._shapes(refs)
        objects = [shape[0] if shape else 0 for shape in shapes]
        self._check_width(shapes, "embeddings", objects)
        self._check_rows([(len(m),) for m in lists], "sample_to_subpart_indices", self.sizes)
        mapping_refs = [self._ray.put([[int(o) for o in objects_of] for objects_of in m]) for m in lists]
        return refs, mapping_refs, objects

    def add_subpart_diversifying_strategy(self, embeddings: Sequence[Any], sample_to_subpart_indices: Sequence[Any],
                                          strength: float,
                                          stopping_condition_minimum_distance: Optional[float] = None) -> None:
        """Selection.add_subpart_diversifying_strategy: each shard's objects and its samples'
        lists of them."""
        refs, mappings, _ = self._objects(embeddings, sample_to_subpart_indices)
        self._add("add_subpart_diversifying_strategy",
                  {s: (refs[s], mappings[s], float(strength), stopping_condition_minimum_distance)
                   for s in self.live})

    def _free_cpus(self) -> float:
        """CPUs for the tasks of the objects' scores beside the shards' actors, which keep
        theirs (none where none are free: the tasks then share the actors' CPUs)."""
        return float(min(self.cpus, self._ray.available_resources().get("CPU", 0)))

    def _object_scores(self, scores: List[float], objects: List[int]) -> List[Any]:
        starts = np.cumsum([0] + objects[:-1])
        return [self._ray.put(np.asarray(scores[a:a + n], dtype=np.float32)) for a, n in zip(starts, objects)]

    def add_subpart_similarity_strategy(self, key_embeddings: Sequence[Any], query_embeddings: Any,
                                        sample_to_subpart_indices: Sequence[Any], strength: float) -> None:
        """Selection.add_subpart_similarity_strategy: each shard's objects (keys) and its
        samples' lists of them; the similarities are computed over all objects at once."""
        from . import similarity  # noqa: PLC0415

        refs, mappings, objects = self._objects(key_embeddings, sample_to_subpart_indices)
        scores = self._object_scores(similarity(refs, query_embeddings, cpus_per_shard=self._free_cpus()), objects)
        self._add("add_subpart_similarity_strategy",
                  {s: (scores[s], mappings[s], float(strength)) for s in self.live})

    def add_subpart_typicality_strategy(self, embeddings: Sequence[Any], sample_to_subpart_indices: Sequence[Any],
                                        strength: float, num_nearest_neighbors: int,
                                        stopping_condition_minimum_typicality: Optional[float] = None) -> None:
        """Selection.add_subpart_typicality_strategy: each shard's objects and its samples'
        lists of them; the typicalities are computed over all objects at once."""
        from . import typicality  # noqa: PLC0415

        refs, mappings, objects = self._objects(embeddings, sample_to_subpart_indices)
        if sum(objects) < 2:
            raise ValueError("At least two embeddings are required")
        if int(num_nearest_neighbors) < 1:
            raise ValueError("num_nearest_neighbors must be positive")
        scores = self._object_scores(
            typicality(refs, int(num_nearest_neighbors), cpus_per_shard=self._free_cpus()), objects)
        self._add("add_subpart_typicality_strategy",
                  {s: (scores[s], mappings[s], float(strength), stopping_condition_minimum_typicality)
                   for s in self.live})

    # --- selection ------------------------------------------------------------------------

    def _owner(self, index: int) -> Tuple[int, int]:
        if not 0 <= index < self.total:
            raise IndexError(f"sample {index} is not among the {self.total} samples")
        shard = int(np.searchsorted(self.starts, index, side="right")) - 1
        while self.sizes[shard] == 0:  # empty shards share their start with the next one
            shard += 1
        return shard, index - self.starts[shard]

    def run_selection(self, preselected_indices: Sequence[int], n_samples_to_select: int) -> List[int]:
        """Selection.run_selection(preselected_indices, n_total_samples, n_samples_to_select)
        on all rows, n_total_samples being the number of samples of all shards."""
        preselected = [int(i) for i in preselected_indices]
        owners = [self._owner(i) for i in preselected]
        wanted = int(n_samples_to_select)
        self._start()
        # Records of the preselected samples: one call to each shard that holds some.
        by_shard: Dict[int, List[int]] = {}
        for shard, index in owners:
            by_shard.setdefault(shard, []).append(index)
        fetched = dict(zip(by_shard, self._call([self._actors[s].records.remote(i) for s, i in by_shard.items()],
                                                list(by_shard))))
        self._history.append(_BEGIN)
        self._run_start = len(self._history)
        for shard, index in owners:
            self._history.append(("take", shard, index, fetched[shard].pop(0)))
        picked = len(preselected)
        while picked < wanted:
            proposals = self._steps(propose=True)
            best = _pick(proposals, self.total)
            score, shard, index, stops, record = best
            if stops:
                break
            self._history.append(("take", shard, index, record))
            picked += 1
        self._steps(propose=False)
        return self.last_result


def _pick(proposals: Dict[int, Any], total: int) -> Tuple[float, int, int, bool, bytes]:
    """The pick among the shards' proposals (by shard, in shard order): the highest score,
    ties to the lowest index; a NaN among compared scores and an empty selection fail as
    Selection's do."""
    offered = [(s, p) for s, p in proposals.items() if p is not None]
    if not offered:
        raise _native.PanicException("cannot choose a sample: the score vector is empty")
    if total > 1 and any(p[2] for _, p in offered):
        raise _native.PanicException("cannot compare scores: a score is NaN")
    best: Optional[Tuple[float, int, int, bool, bytes]] = None
    for s, (score, index, _, stops, record) in offered:
        if best is None or score > best[0]:
            best = (score, s, index, stops, record)
    assert best is not None
    return best


class _LocalShards:
    """ShardedSelection's rounds with the shards' actors as plain objects in this process
    (for tests and benchmarks): add(shard, number, first sample, samples) adds the
    strategies to each non-empty shard."""

    def __init__(self, sizes: Sequence[int], add: Any) -> None:
        self.sizes = list(sizes)
        self.starts = [int(v) for v in np.cumsum([0] + self.sizes[:-1])]
        self.actors = {s: _ShardActor(s, n) for s, n in enumerate(self.sizes) if n}
        for s, actor in self.actors.items():
            add(actor.native, s, self.starts[s], sizes[s])
        self.history: List[_Entry] = []

    def owner(self, g: int) -> Tuple[int, int]:
        s = max(s for s in self.actors if self.starts[s] <= g)
        return s, g - self.starts[s]

    def steps(self, propose: bool) -> Dict[int, Any]:
        return {s: a.step(0, self.history, propose) for s, a in self.actors.items()}

    def run(self, preselected: Sequence[int], n: int) -> List[int]:
        self.history.append(("begin",))
        first = len(self.history)
        for g in preselected:
            s, i = self.owner(g)
            self.history.append(("take", s, i, self.actors[s].records([i])[0]))
        while len(self.history) - first < n:
            _, s, i, stops, record = _pick(self.steps(True), sum(self.sizes))
            if stops:
                break
            self.history.append(("take", s, i, record))
        self.steps(False)
        return [self.starts[e[1]] + e[2] for e in self.history[first:]]


def _shape_of(piece: Any) -> Tuple[int, ...]:
    """A piece's shape: (rows,) or (rows, width), lists of lists as numpy sees them."""
    array = np.asarray(piece)
    if array.dtype == object and array.ndim == 1:  # rows of unequal lengths
        return (len(array),)
    return tuple(int(n) for n in array.shape)
