"""Scores of a pool held in shards, on a local Ray cluster.

scikit-learn's handwritten digits stand in for a pool too large for one machine: the
images are cut into four shards of unequal sizes and put in Ray's object store, as a
pipeline that reads embeddings in parts would leave them. We score every image for
typicality (how close its 10 nearest images are, among all shards) and for similarity to
a few examples of one digit, show the most and least typical images and those most like
the examples, and check that the scores are, bit for bit, those of one machine.

    pip install 'sorvela[ray]' scikit-learn && python examples/sharded_scores.py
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
    shards = [ray.put(part) for part in np.split(x, [200, 900, 1000])]
    print(f"{len(x)} images of {x.shape[1]} pixels in {len(shards)} shards: "
          f"{[len(p) for p in np.split(x, [200, 900, 1000])]}")

    typical = np.asarray(sorvela_ray.typicality(shards, 10))
    order = np.argsort(typical)
    print("most typical:  ", [f"{y[i]} ({typical[i]:.3f})" for i in order[::-1][:5]])
    print("least typical: ", [f"{y[i]} ({typical[i]:.3f})" for i in order[:5]])

    examples = x[y == 3][:5]
    similar = np.asarray(sorvela_ray.similarity(shards, examples))
    top = np.argsort(similar)[::-1][:20]
    print(f"the 20 images most like five 3s are digits {np.bincount(y[top], minlength=10).tolist()} (0 to 9)")

    same = (np.array_equal(typical, sorvela.Typicality(x).calculate_typicality(10))
            and np.array_equal(similar, sorvela.Similarity(x).calculate_similarity(examples)))
    print("the same scores as one machine:", same)
    ray.shutdown()


if __name__ == "__main__":
    main()
