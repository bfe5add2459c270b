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
        call only reads the shards' shapes), so the worker dies mid-call. Defined here so
        that the workers receive the class by value."""

        def __init__(self, rows, flag):
            self.rows, self.flag = rows, flag

        def __array__(self, dtype=None, copy=None):
            if os.path.exists(self.flag):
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
