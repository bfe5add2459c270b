"""Choosing a batch to label, with every value typed.

The module ships its types, so a type checker sees what each method takes and returns:
`mypy --strict examples/typed_batch.py` checks this file. It scores a set of embeddings
(typicality, and similarity to a few examples of interest), picks a batch that favours
typical samples close to those examples while staying spread out, and lays the set out
in 2D.
"""

import numpy as np
import numpy.typing as npt

import sorvela
import sorvela_progress

Embeddings = npt.NDArray[np.float32]


def clustered_embeddings(n: int, dim: int, clusters: int, seed: int) -> Embeddings:
    """Unit-length rows around a few random centres."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(clusters, dim))
    rows = centres[rng.integers(0, clusters, size=n)] + 0.4 * rng.normal(size=(n, dim))
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows.astype(np.float32)


def choose_batch(x: Embeddings, examples: Embeddings, labelled: list[int], size: int) -> list[int]:
    typicality: list[float] = sorvela.Typicality(x).calculate_typicality(10)
    similarity: list[float] = sorvela.Similarity(x).calculate_similarity(examples)
    selection = sorvela.Selection()
    selection.add_weighting_strategy(typicality, 1.0)
    selection.add_weighting_strategy(similarity, 1.0)
    selection.add_diversifying_strategy(x, 2.0, stopping_condition_minimum_distance=None)
    chosen = selection.run_selection(labelled, len(x), len(labelled) + size)
    return chosen[len(labelled):]


def main() -> None:
    x = clustered_embeddings(n=1000, dim=32, clusters=8, seed=0)
    batch = choose_batch(x, examples=x[:3], labelled=[0, 1, 2], size=20)
    phases: list[str] = []

    def note(task: str, done: int, total: int) -> None:
        if done == total:
            phases.append(task)

    with sorvela_progress.progress(note):
        layout: list[tuple[float, float]] = sorvela.TwoDimEmbedding(x).calculate_2d_embedding()
    print(f"layout phases: {', '.join(phases)}")
    xs = [layout[i][0] for i in batch]
    print(f"batch of {len(batch)}: {batch}")
    print(f"its x coordinates span {min(xs):.2f} .. {max(xs):.2f} of the layout")


if __name__ == "__main__":
    main()
