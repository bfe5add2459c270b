"""Scores over shards on a local Ray cluster: the bits of one machine for any number and
sizes of shards, a shard whose worker dies, Ctrl-C."""

import os
import signal
import threading
import time
import _thread

import numpy as np
import pytest

ray = pytest.importorskip("ray")

import sorvela  # noqa: E402
import sorvela_ray  # noqa: E402

pytestmark = pytest.mark.ray


@pytest.fixture(scope="module")
def cluster():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    yield
    ray.shutdown()


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


@pytest.mark.parametrize("sizes", [[500], [1, 499], [250, 0, 250], [100, 37, 300, 1, 62]], ids=str)
def test_scores_over_shards_are_the_scores_of_one_machine(cluster, sizes):
    rng = np.random.default_rng(len(sizes))
    rows = rng.standard_normal((500, 16)).astype(np.float32)
    rows[::7] = rows[3]  # repeated rows: tied distances
    queries = rng.standard_normal((30, 16)).astype(np.float32)
    parts = np.split(rows, np.cumsum(sizes)[:-1])
    # Shards as arrays and as references to arrays in the object store.
    shards = [ray.put(p) if s % 2 else p for s, p in enumerate(parts)]
    assert bits(sorvela_ray.similarity(shards, queries)) == bits(sorvela.Similarity(rows).calculate_similarity(queries))
    for k in (10, 300):
        assert bits(sorvela_ray.typicality(shards, k)) == bits(sorvela.Typicality(rows).calculate_typicality(k))


def test_a_dataset_column_stands_for_the_shards(cluster):
    data = pytest.importorskip("ray.data")
    rng = np.random.default_rng(4)
    rows = rng.standard_normal((120, 6)).astype(np.float32)
    tensors = data.from_numpy(np.split(rows, [30, 31, 90]))  # one block a part, column "data"
    lists = data.from_items([{"id": i, "embedding": r.tolist()} for i, r in enumerate(rows)], override_num_blocks=4)
    for dataset, column in ((tensors, "data"), (lists, "embedding")):
        assert bits(sorvela_ray.typicality(dataset, 7, column=column)) == bits(
            sorvela.Typicality(rows).calculate_typicality(7))
        assert bits(sorvela_ray.similarity(dataset, rows[:4], column=column)) == bits(
            sorvela.Similarity(rows).calculate_similarity(rows[:4]))
    # A selection over a Dataset's blocks.
    one = sorvela.Selection()
    one.add_diversifying_strategy(rows, 1.0)
    want = one.run_selection([2], 120, 9)
    for dataset, column in ((tensors, "data"), (lists, "embedding")):
        shards = sorvela_ray.dataset_shards(dataset, column)
        selection = sorvela_ray.ShardedSelection(shards, cpus_per_shard=0.25)
        selection.add_diversifying_strategy(shards, 1.0)
        assert selection.run_selection([2], 9) == want
    with pytest.raises(ValueError, match="column must name"):
        sorvela_ray.similarity(tensors, rows[:4])
    with pytest.raises(ValueError, match="column applies to a Ray Dataset only"):
        sorvela_ray.similarity([rows], rows[:4], column="data")


def test_what_one_machine_refuses_is_refused(cluster):
    rows = np.ones((4, 3), np.float32)
    with pytest.raises(ValueError, match="Empty list of key_embeddings"):
        sorvela_ray.similarity([rows[:0]], rows)
    with pytest.raises(ValueError, match="At least 2 embeddings"):
        sorvela_ray.typicality([rows[:1], rows[:0]], 3)
    with pytest.raises(ValueError, match="differ in width"):
        sorvela_ray.typicality([rows, np.ones((2, 5), np.float32)], 3)
    # A failure inside a shard's work comes as itself, naming the shard.
    with pytest.raises(BaseException, match="not compatible") as raised:
        sorvela_ray.similarity([rows, rows], np.ones((2, 5), np.float32))
    assert any("in shard 0" in note for note in getattr(raised.value, "__notes__", []))


def test_a_shard_whose_worker_dies_is_named(cluster, tmp_path):
    class DiesOnSecondUse:
        """Rows that end the worker converting them the second time (the first task of a
        call only reads the shards' shapes), so the worker dies mid-call. Never the test's
        own process, which would end the whole run without a word. Defined here so that the
        workers receive the class by value."""

        def __init__(self, rows, flag):
            self.rows, self.flag, self.driver = rows, flag, os.getpid()

        def __array__(self, dtype=None, copy=None):
            if os.getpid() != self.driver and os.path.exists(self.flag):
                os._exit(1)
            open(self.flag, "w").close()
            return self.rows.astype(dtype or np.float32)

    rows = np.random.default_rng(1).standard_normal((60, 4)).astype(np.float32)
    shards = [rows[:20], ray.put(DiesOnSecondUse(rows[20:], str(tmp_path / "used")))]
    with pytest.raises(sorvela_ray.ShardError, match="shard 1 failed") as raised:
        sorvela_ray.similarity(shards, rows[:3])
    assert raised.value.shard == 1
    # The cluster goes on serving.
    assert bits(sorvela_ray.similarity([rows[:20], rows[20:]], rows[:3])) == bits(
        sorvela.Similarity(rows).calculate_similarity(rows[:3]))


def test_ctrl_c_stops_every_shard(cluster):
    rows = np.random.default_rng(2).standard_normal((30_000, 64)).astype(np.float32)
    shards = [ray.put(p) for p in np.split(rows, 2)]
    # A shell that starts a job in the background leaves SIGINT ignored in its children,
    # and interrupt_main then does nothing: Ctrl-C's handler is set for the test.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(1.0, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            sorvela_ray.typicality(shards, 500)  # several seconds of work a shard
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, handler)
    # The shards' work has stopped: both CPUs are free again long before it would have ended.
    for _ in range(50):
        if ray.available_resources().get("CPU", 0) == 2:
            break
        time.sleep(0.1)
    assert ray.available_resources().get("CPU", 0) == 2
    small = rows[:100]
    assert bits(sorvela_ray.typicality([small[:50], small[50:]], 5)) == bits(
        sorvela.Typicality(small).calculate_typicality(5))


# --- Selection over shards ------------------------------------------------------------------


def selection_data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 24)).astype(np.float32)
    w = rng.random(n).astype(np.float32)
    classes = rng.random((n, 3)).astype(np.float32)
    counts = rng.integers(0, 3, n)
    objects = rng.standard_normal((int(counts.sum()), 6)).astype(np.float32)
    first = np.concatenate([[0], np.cumsum(counts)])
    mapping = [list(range(first[i], first[i + 1])) for i in range(n)]
    queries = rng.standard_normal((4, 6)).astype(np.float32)
    return x, w, classes, objects, first, mapping, queries


def sharded_selection(sizes, data, cpus=0.25):  # up to five shards' actors on two CPUs
    x, w, classes, objects, first, mapping, queries = data
    starts = np.cumsum([0] + sizes[:-1])
    cut = lambda a: [a[s:s + n] for s, n in zip(starts, sizes)]  # noqa: E731
    parts = [(first[s], first[s + n]) for s, n in zip(starts, sizes)]
    object_parts = [ray.put(objects[lo:hi]) for lo, hi in parts]
    local = [[[o - lo for o in m] for m in mapping[s:s + n]] for (lo, _), s, n in zip(parts, starts, sizes)]
    selection = sorvela_ray.ShardedSelection(sizes, cpus_per_shard=cpus)
    selection.add_weighting_strategy(cut(w), 1.0)
    selection.add_diversifying_strategy([ray.put(p) for p in cut(x)], 2.0, 0.5)
    selection.add_balancing_strategy(cut(classes), [0.5, 0.3, 0.2], 1.5)
    selection.add_subpart_diversifying_strategy(object_parts, local, 0.5)
    selection.add_subpart_similarity_strategy(object_parts, queries, local, 0.7)
    selection.add_subpart_typicality_strategy(object_parts, local, 0.3, 4, 0.01)
    return selection


def one_selection(data):
    x, w, classes, objects, _, mapping, queries = data
    one = sorvela.Selection()
    one.add_weighting_strategy(w, 1.0)
    one.add_diversifying_strategy(x, 2.0, 0.5)
    one.add_balancing_strategy(classes, [0.5, 0.3, 0.2], 1.5)
    one.add_subpart_diversifying_strategy(objects, mapping, 0.5)
    one.add_subpart_similarity_strategy(objects, queries, mapping, 0.7)
    one.add_subpart_typicality_strategy(objects, mapping, 0.3, 4, 0.01)
    return one


@pytest.mark.parametrize("sizes", [[240], [1, 239], [100, 0, 140], [50, 37, 90, 1, 62]], ids=str)
def test_a_sharded_selection_picks_what_one_machine_picks(cluster, sizes):
    data = selection_data(240, len(sizes))
    one, sharded = one_selection(data), sharded_selection(sizes, data)
    for preselected, n in (([7, 7, 200], 30), ([], 12)):  # state carries over to the second run
        assert sharded.run_selection(preselected, n) == one.run_selection(preselected, 240, n)
    with pytest.raises(IndexError, match="sample 240 is not among the 240"):
        sharded.run_selection([240], 3)
    with pytest.raises(ValueError, match="3 pieces for 5 shards|has 2 rows|pieces for"):
        sharded.add_weighting_strategy([np.ones(2, np.float32)] * 3, 1.0)


def test_a_shard_killed_mid_selection_is_named_and_started_again(cluster):
    class KilledOnRound(sorvela_ray.ShardedSelection):
        rounds = 0

        def _steps(self, propose):
            self.rounds += 1
            if self.rounds == 6:
                actor = self._actors[1]
                ray.kill(actor)
                for _ in range(200):  # the kill takes effect a little later
                    try:
                        ray.get(actor.__ray_ready__.remote(), timeout=5)
                    except (ray.exceptions.RayActorError, ray.exceptions.GetTimeoutError):
                        break
                    time.sleep(0.02)
            return super()._steps(propose)

    data = selection_data(150, 9)
    sharded = sharded_selection([70, 80], data)
    sharded.__class__ = KilledOnRound
    with pytest.raises(sorvela_ray.ShardError, match="shard 1 failed") as raised:
        sharded.run_selection([3], 40)
    assert raised.value.shard == 1
    kept = sharded.last_result  # the picks made before the fault stay informed
    one = one_selection(data)
    assert kept == one.run_selection([3], 150, len(kept)) and len(kept) == 6  # [3] and five picks
    # The next run starts shard 1 again from the object store and what it was told.
    assert sharded.run_selection([], 20) == one.run_selection([], 150, 20)


def test_ctrl_c_stops_a_sharded_selection(cluster):
    rows = np.random.default_rng(5).standard_normal((40_000, 64)).astype(np.float32)
    sharded = sorvela_ray.ShardedSelection([20_000, 20_000], cpus_per_shard=0.5)
    sharded.add_diversifying_strategy([ray.put(p) for p in np.split(rows, 2)], 1.0)
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(1.5, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            sharded.run_selection([], 40_000)  # minutes of picks
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, handler)
    kept = sharded.last_result
    assert 0 < len(kept) < 40_000
    one = sorvela.Selection()
    one.add_diversifying_strategy(rows, 1.0)
    assert kept == one.run_selection([], 40_000, len(kept))
    assert sharded.run_selection([], 5) == one.run_selection([], 40_000, 5)


def test_shards_that_do_not_fit_the_cluster_fail_at_once(cluster, monkeypatch):
    monkeypatch.setattr(sorvela_ray._selection, "_CPU_WAIT", 0.3)
    selection = sorvela_ray.ShardedSelection([2, 2, 2], cpus_per_shard=1)  # 3 CPUs of 2
    with pytest.raises(ValueError, match="3 shards of 1 CPUs do not fit"):
        selection.add_weighting_strategy([np.ones(2, np.float32)] * 3, 1.0)
