"""Curating a pool held in shards, on a local Ray cluster.

scikit-learn's handwritten digits stand in for a pool too large for one machine: the
images are cut into four shards of unequal sizes and put in Ray's object store, as a
pipeline that reads embeddings in parts would leave them. We score every image for
typicality (how close its 10 nearest images are, among all shards) and for similarity to
a few examples of one digit, then choose 40 images to label: typical ones, spread over
the pool, with the classes balanced. Each shard lives in a Ray actor; every pick is one
round of messages. The scores and the picks are, bit for bit, those of one machine.

    pip install 'sorvela[ray]' scikit-learn && python examples/sharded_curation.py
"""

import numpy as np
import ray
from sklearn.datasets import load_digits

import sorvela
import sorvela_ray


def main():
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    cuts = [200, 900, 1000]
    sizes = [len(p) for p in np.split(x, cuts)]
    shards = [ray.put(part) for part in np.split(x, cuts)]
    print(f"{len(x)} images of {x.shape[1]} pixels in {len(shards)} shards: {sizes}")

    typical = np.asarray(sorvela_ray.typicality(shards, 10))
    order = np.argsort(typical)
    print("most typical:  ", [f"{y[i]} ({typical[i]:.3f})" for i in order[::-1][:5]])
    print("least typical: ", [f"{y[i]} ({typical[i]:.3f})" for i in order[:5]])

    examples = x[y == 3][:5]
    similar = np.asarray(sorvela_ray.similarity(shards, examples))
    top = np.argsort(similar)[::-1][:20]
    print(f"the 20 images most like five 3s are digits {np.bincount(y[top], minlength=10).tolist()} (0 to 9)")

    # The curation: typical images (weights), far from those already chosen (diversifying),
    # with the classes towards equal shares (balancing, here from the labels). Image 0 was
    # labelled before and is preselected.
    classes = np.eye(10, dtype=np.float32)[y]
    selection = sorvela_ray.ShardedSelection(sizes, cpus_per_shard=0.25)
    selection.add_weighting_strategy(np.split(typical.astype(np.float32), cuts), 1.0)
    selection.add_diversifying_strategy(shards, 1.0)
    selection.add_balancing_strategy(np.split(classes, cuts), [0.1] * 10, 1.0)
    picks = selection.run_selection([0], 40)
    print(f"40 images to label, by digit: {np.bincount(y[picks], minlength=10).tolist()}; "
          f"from the shards: {np.bincount(np.searchsorted(cuts, picks, side='right'), minlength=4).tolist()}")

    one = sorvela.Selection()
    one.add_weighting_strategy(typical.astype(np.float32), 1.0)
    one.add_diversifying_strategy(x, 1.0)
    one.add_balancing_strategy(classes, [0.1] * 10, 1.0)
    same = (np.array_equal(typical, sorvela.Typicality(x).calculate_typicality(10))
            and np.array_equal(similar, sorvela.Similarity(x).calculate_similarity(examples))
            and picks == one.run_selection([0], len(x), 40))
    print("the same scores and picks as one machine:", same)
    ray.shutdown()


if __name__ == "__main__":
    main()
