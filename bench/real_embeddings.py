"""Real sentence embeddings for the benchmarks: all-MiniLM-L6-v2 (384 wide, mean pooling over
the attention mask, then unit length) over English sentences taken from Debian's package
descriptions on this machine, cached under ~/.cache/sorvela/embeddings/ (SORVELA_EMBEDDINGS_DIR
moves it).

    from real_embeddings import load
    x = load(200_000)            # float32, (n, 384), unit rows; builds the cache on first use

    python bench/real_embeddings.py --check   # forward pass against published similarities
    python bench/real_embeddings.py --build   # build the cache (about 40 minutes on one core)
    python bench/real_embeddings.py --stats   # spectrum and cosine distances of the cached set
                                              # and of common.spectrum_like at the same size
    python bench/real_embeddings.py --fit     # the constants of common.spectrum_like

The model is sentence-transformers/all-MiniLM-L6-v2 from the Hugging Face hub, fetched by
huggingface_hub into its own cache on first use (config, pooling config, safetensors weights and
tokenizer.json; no torch). The forward pass (embeddings, six encoder layers with erf GELU and
layer norm) runs in numpy in float32; the weights are read with safetensors and the text is
split with the model's tokenizer.json. Needs numpy, scipy (erf), huggingface_hub, safetensors
and tokenizers older than 1.0 (1.0 replaced the Tokenizer class this uses:
`pip install "tokenizers<1"`). Caches built before from a packaged copy of the same weights
hold the same rows: 3,000 cached sentences embedded again from the hub's files differ from
them by at most 1.6e-7 (other batches, other sums).

Corpus: for each package in `apt-cache dumpavail` order, its short Description, then the long
description (apt keeps it in the Translation-en lists, looked up by Description-md5) cut into
paragraphs, list items and sentences; whitespace collapsed, fragments of fewer than two words
dropped, duplicates dropped keeping the first. Nothing synthetic is added. The long
descriptions are only on disk once apt has fetched the English translations; when they are
missing and this runs as root it runs `apt-get update -o Acquire::Languages=en` once.
The sentences follow the machine's apt lists, so a cache is kept as first built (Debian 12
lists: 211,652 sentences from 63,712 packages; 36 minutes on one core; 326 MiB on disk).

The forward-pass check (--check, and before every build, which refuses to write if it fails):
  - the three sentences of the sentence-transformers quickstart, embedded in one padded
    batch, give the published cosine similarities 0.6660, 0.1046 and 0.1411 (printed there
    to four decimals; accepted within 6e-5, half a unit of the last digit plus float32 noise:
    the tanh approximation of GELU or a layer-norm epsilon of 1e-5 in place of 1e-12 each
    move one of the three by 7e-5 to 9e-5 and fail; finer faults than that are not seen);
  - the tokenizer gives BERT's uncased ids for two known sentences;
  - a sentence embedded alone and inside a padded batch of longer ones agrees within 1e-5
    (the attention and pooling masks);
  - every row has unit length.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")  # one core: no tokenizer threads

import numpy as np

F32 = np.float32
WIDTH = 384
MAX_TOKENS = 256  # the model's max_seq_length (sentence_bert_config.json)
BATCH_TOKENS = 8192  # padded tokens per forward batch
CACHE_DIR = os.path.expanduser(os.environ.get("SORVELA_EMBEDDINGS_DIR", "~/.cache/sorvela/embeddings"))
EMBEDDINGS = "minilm_l6_debian.npy"
SENTENCES = "minilm_l6_debian.txt"
META = "minilm_l6_debian.json"
MODEL_REPO = "sentence-transformers/all-MiniLM-L6-v2"
MODEL_FILES = ("config.json", "1_Pooling/config.json", "model.safetensors", "tokenizer.json")
MIN_ROWS = 200_000

# sentence-transformers quickstart with all-MiniLM-L6-v2: pairwise cosine similarities,
# printed to four decimals.
REFERENCE_SENTENCES = ["The weather is lovely today.", "It's so sunny outside!", "He drove to the stadium."]
REFERENCE_SIMILARITIES = {(0, 1): 0.6660, (0, 2): 0.1046, (1, 2): 0.1411}
REFERENCE_TOLERANCE = 6e-5  # half a unit of the fourth decimal, plus 1e-5 for float32
# BERT uncased WordPiece ids ([CLS] ... [SEP]).
REFERENCE_IDS = {
    "This is an example sentence": [101, 2023, 2003, 2019, 2742, 6251, 102],
    "Hello world": [101, 7592, 2088, 102],
}


# ---------------------------------------------------------------------------------- model

def model_files():
    """Local paths of the model's files, fetched from the hub on first use."""
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        raise SystemExit("huggingface_hub is missing: python3 -m pip install huggingface_hub")
    return {name: hf_hub_download(MODEL_REPO, name) for name in MODEL_FILES}


class MiniLM:
    """all-MiniLM-L6-v2 forward pass in numpy (float32)."""

    def __init__(self):
        from safetensors.numpy import load as load_safetensors
        from tokenizers import Tokenizer

        if not hasattr(Tokenizer, "no_padding"):
            raise SystemExit('tokenizers 1.0 and later lack the Tokenizer used here: pip install "tokenizers<1"')

        files = model_files()

        def read(name):
            with open(files[name], "rb") as f:
                return f.read()

        config = json.loads(read("config.json"))
        pooling = json.loads(read("1_Pooling/config.json"))
        weights = load_safetensors(read("model.safetensors"))
        tokenizer = Tokenizer.from_str(read("tokenizer.json").decode("utf-8"))
        assert config["hidden_act"] == "gelu" and config["hidden_size"] == WIDTH
        assert pooling["pooling_mode_mean_tokens"] and not pooling["pooling_mode_cls_token"]
        tokenizer.no_padding()
        tokenizer.enable_truncation(MAX_TOKENS)
        self.tokenizer = tokenizer
        self.heads = config["num_attention_heads"]
        self.eps = F32(config["layer_norm_eps"])

        def w(name):
            return np.ascontiguousarray(weights[name], dtype=F32)

        def t(name):  # torch Linear keeps (out, in): x @ W.T
            return np.ascontiguousarray(weights[name].T, dtype=F32)

        self.word = w("embeddings.word_embeddings.weight")
        self.position = w("embeddings.position_embeddings.weight")
        self.token_type0 = w("embeddings.token_type_embeddings.weight")[0]
        self.ln0 = (w("embeddings.LayerNorm.weight"), w("embeddings.LayerNorm.bias"))
        self.layers = []
        for i in range(config["num_hidden_layers"]):
            p = f"encoder.layer.{i}."
            qkv = np.concatenate([t(p + f"attention.self.{m}.weight") for m in ("query", "key", "value")], axis=1)
            qkv_b = np.concatenate([w(p + f"attention.self.{m}.bias") for m in ("query", "key", "value")])
            self.layers.append(dict(
                qkv=np.ascontiguousarray(qkv), qkv_b=qkv_b,
                out=t(p + "attention.output.dense.weight"), out_b=w(p + "attention.output.dense.bias"),
                ln1=(w(p + "attention.output.LayerNorm.weight"), w(p + "attention.output.LayerNorm.bias")),
                up=t(p + "intermediate.dense.weight"), up_b=w(p + "intermediate.dense.bias"),
                down=t(p + "output.dense.weight"), down_b=w(p + "output.dense.bias"),
                ln2=(w(p + "output.LayerNorm.weight"), w(p + "output.LayerNorm.bias")),
            ))

    def token_ids(self, sentences):
        return [e.ids for e in self.tokenizer.encode_batch(list(sentences))]

    def _layer_norm(self, x, gain_bias):
        mean = x.mean(axis=-1, keepdims=True)
        x = x - mean
        var = np.mean(x * x, axis=-1, keepdims=True)
        x *= 1.0 / np.sqrt(var + self.eps)
        x *= gain_bias[0]
        x += gain_bias[1]
        return x

    def forward(self, ids, mask):
        """ids, mask: (b, l) int arrays of one padded batch -> (b, 384) unit rows."""
        from scipy.special import erf

        b, l = ids.shape
        h, hd = self.heads, WIDTH // self.heads
        x = self.word[ids] + self.position[:l] + self.token_type0  # (b, l, 384)
        x = self._layer_norm(x.reshape(b * l, WIDTH), self.ln0)
        bias = np.where(mask[:, None, None, :] > 0, F32(0), np.finfo(F32).min).astype(F32)  # (b, 1, 1, l)
        scale = F32(1.0 / np.sqrt(hd))
        for p in self.layers:
            qkv = x @ p["qkv"]
            qkv += p["qkv_b"]
            qkv = qkv.reshape(b, l, 3, h, hd).transpose(2, 0, 3, 1, 4)  # (3, b, h, l, hd)
            scores = (qkv[0] * scale) @ qkv[1].transpose(0, 1, 3, 2)  # (b, h, l, l)
            scores += bias
            scores -= scores.max(axis=-1, keepdims=True)
            np.exp(scores, out=scores)
            scores /= scores.sum(axis=-1, keepdims=True)
            context = (scores @ qkv[2]).transpose(0, 2, 1, 3).reshape(b * l, WIDTH)
            attended = context @ p["out"]
            attended += p["out_b"]
            attended += x
            x = self._layer_norm(attended, p["ln1"])
            inner = x @ p["up"]
            inner += p["up_b"]
            inner *= F32(0.5) * (F32(1) + erf(inner * F32(1 / np.sqrt(2))))  # exact (erf) GELU
            out = inner @ p["down"]
            out += p["down_b"]
            out += x
            x = self._layer_norm(out, p["ln2"])
        x = x.reshape(b, l, WIDTH)
        m = mask.astype(F32)[:, :, None]
        pooled = (x * m).sum(axis=1) / np.maximum(m.sum(axis=1), F32(1e-9))
        return pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), F32(1e-12))

    def encode(self, sentences, progress=False):
        """Unit embeddings of `sentences` in their order; batches of similar length."""
        ids = self.token_ids(sentences)
        lengths = np.array([len(t) for t in ids])
        order = np.argsort(lengths, kind="stable")
        out = np.empty((len(ids), WIDTH), dtype=F32)
        start, done, begin, last = 0, 0, time.perf_counter(), 0.0
        while start < len(order):
            end = start + 1  # ascending lengths: the batch's last row is its longest
            while end < len(order) and end - start < 512 and (end + 1 - start) * lengths[order[end]] <= BATCH_TOKENS:
                end += 1
            rows = order[start:end]
            l = int(lengths[rows[-1]])
            batch = np.zeros((len(rows), l), dtype=np.int64)
            mask = np.zeros((len(rows), l), dtype=np.int64)
            for r, i in enumerate(rows):
                batch[r, :lengths[i]] = ids[i]
                mask[r, :lengths[i]] = 1
            out[rows] = self.forward(batch, mask)
            start += len(rows)
            done += int(lengths[rows].sum())
            now = time.perf_counter() - begin
            if progress and (now - last > 30 or start == len(order)):
                last = now
                share = done / lengths.sum()  # by tokens: the long tail costs more per sentence
                print(f"  {start:,}/{len(order):,} sentences ({100 * share:.1f}% of tokens, length {l}), "
                      f"{now / 60:.1f} min, about {now / share * (1 - share) / 60:.0f} min left", flush=True)
        return out


# ---------------------------------------------------------------------------------- check

def check(model=None, verbose=True):
    """Forward pass against published numbers; returns (passed, report lines)."""
    model = model or MiniLM()
    lines, ok = [], True
    for sentence, expected in REFERENCE_IDS.items():
        got = model.token_ids([sentence])[0]
        good = got == expected
        ok &= good
        lines.append(f"token ids of {sentence!r}: {got} {'ok' if good else 'expected ' + str(expected)}")
    e = model.encode(REFERENCE_SENTENCES)  # one batch, padded to the longest
    worst = 0.0
    for (i, j), expected in REFERENCE_SIMILARITIES.items():
        got = float(e[i] @ e[j])
        worst = max(worst, abs(got - expected))
        lines.append(f"cos({REFERENCE_SENTENCES[i]!r}, {REFERENCE_SENTENCES[j]!r}) = {got:.5f}, published {expected:.4f}")
    good = worst <= REFERENCE_TOLERANCE
    ok &= good
    lines.append(f"largest difference from the published similarities {worst:.1e} "
                 f"({'within' if good else 'OUTSIDE'} {REFERENCE_TOLERANCE:.1e})")
    alone = model.encode(["Each sentence is converted"])[0]
    padded = model.encode(["Each sentence is converted", "This is an example sentence, made a good deal longer "
                           "than the other one so that the first is padded in the same batch."])[0]
    gap = float(np.abs(alone - padded).max())
    good = gap <= 1e-5
    ok &= good
    lines.append(f"alone against padded in a batch: largest difference {gap:.1e} ({'ok' if good else 'TOO LARGE'})")
    norms = np.linalg.norm(np.vstack([e, alone, padded]), axis=1)
    good = bool(np.all(np.abs(norms - 1) < 1e-5))
    ok &= good
    lines.append(f"row norms within {float(np.abs(norms - 1).max()):.1e} of 1 ({'ok' if good else 'NOT UNIT'})")
    lines.append("forward-pass check " + ("passed" if ok else "FAILED"))
    if verbose:
        print("\n".join(lines), flush=True)
    return ok, lines


# ---------------------------------------------------------------------------------- corpus

def _records(text):
    """Deb822 stanzas as {field: [first line, continuation lines...]}."""
    for block in text.split("\n\n"):
        record, key = {}, None
        for line in block.split("\n"):
            if not line:
                continue
            if line[0] in " \t":
                if key is not None:
                    record[key].append(line)
            else:
                key, _, value = line.partition(":")
                record[key] = [value.strip()]
        if record:
            yield record


def _run(args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def _translation_files():
    return [f for f in _run(["apt-get", "-o", "Acquire::Languages=en", "indextargets", "--format",
                             "$(FILENAME)", "Identifier: Translations"]).split() if os.path.exists(f)]


def _long_descriptions():
    files = _translation_files()
    if not files:
        if os.geteuid() != 0:
            raise SystemExit("the long package descriptions are not on disk: run "
                             "`apt-get update -o Acquire::Languages=en` as root first")
        print("fetching the English package descriptions: apt-get update -o Acquire::Languages=en", flush=True)
        subprocess.run(["apt-get", "update", "-qq", "-o", "Acquire::Languages=en"], check=True)
        files = _translation_files()
    long = {}
    for path in files:
        for record in _records(_run(["/usr/lib/apt/apt-helper", "cat-file", path])):
            if "Description-md5" in record and "Description-en" in record:
                long.setdefault(record["Description-md5"][0], record["Description-en"][1:])
    return long


_ITEM = re.compile(r"^(?:[*+\-o\u2022]|\d+[.)])\s+")
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[\"'(\[]?[A-Z0-9])")


def _pieces(lines):
    """A long description's lines -> paragraphs and list items (' .' separates paragraphs)."""
    current = []
    for line in lines:
        text = line.strip()
        if text == ".":
            if current:
                yield " ".join(current)
            current = []
            continue
        item = _ITEM.match(text)
        if item:
            if current:
                yield " ".join(current)
            current = [text[item.end():]]
        else:
            current.append(text)
    if current:
        yield " ".join(current)


def corpus():
    """Distinct English sentences of the package descriptions, in a fixed order."""
    long = _long_descriptions()
    seen, sentences = set(), []

    def add(text):
        text = " ".join(text.split())
        if len(text.split()) >= 2 and re.search("[A-Za-z]{2}", text) and text not in seen:
            seen.add(text)
            sentences.append(text)

    for record in _records(_run(["apt-cache", "dumpavail"])):
        if "Description" not in record:
            continue
        add(record["Description"][0])
        for piece in _pieces(long.get(record.get("Description-md5", [""])[0], [])):
            for sentence in _SENTENCE_END.split(piece):
                add(sentence)
    return sentences


# ---------------------------------------------------------------------------------- cache

def _path(name):
    return os.path.join(CACHE_DIR, name)


def build():
    """Check the forward pass, embed the corpus and write the cache (only if the check passed)."""
    begin = time.perf_counter()
    model = MiniLM()
    passed, lines = check(model)
    if not passed:
        raise SystemExit("forward-pass check failed: the cache is not written")
    sentences = corpus()
    print(f"{len(sentences):,} distinct sentences from the package descriptions", flush=True)
    if len(sentences) < MIN_ROWS:
        print(f"WARNING: fewer than {MIN_ROWS:,} sentences; the cache holds all {len(sentences):,} "
              f"and nothing else", flush=True)
    print("embedding them on one core: about 40 minutes", flush=True)
    x = model.encode(sentences, progress=True)
    norms = np.linalg.norm(x, axis=1)
    assert np.all(np.abs(norms - 1) < 1e-4), "rows are not unit length"
    os.makedirs(CACHE_DIR, exist_ok=True)
    seconds = time.perf_counter() - begin
    with open(_path(SENTENCES) + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(sentences) + "\n")
    np.save(_path(EMBEDDINGS) + ".tmp.npy", x)
    meta = dict(rows=len(sentences), width=WIDTH, model=f"{MODEL_REPO} (Hugging Face hub)",
                corpus="apt-cache dumpavail descriptions + Translation-en long descriptions",
                build_seconds=round(seconds, 1), check=lines)
    with open(_path(META) + ".tmp", "w") as f:
        json.dump(meta, f, indent=1)
    os.replace(_path(SENTENCES) + ".tmp", _path(SENTENCES))
    os.replace(_path(EMBEDDINGS) + ".tmp.npy", _path(EMBEDDINGS))
    os.replace(_path(META) + ".tmp", _path(META))  # last: its presence marks a complete cache
    size = sum(os.path.getsize(_path(n)) for n in (EMBEDDINGS, SENTENCES, META))
    print(f"wrote {CACHE_DIR}: {len(sentences):,} x {WIDTH}, {size / 2**20:.0f} MiB, "
          f"built in {seconds / 60:.1f} min", flush=True)


def load(n=None, sentences=False):
    """The first n cached rows (all with n=None) as a float32 (n, 384) array of unit rows;
    with sentences=True also their sentences. Builds the cache on first use."""
    if not os.path.exists(_path(META)):
        print(f"no embedding cache in {CACHE_DIR}: building it now, about 40 minutes on one core "
              f"(python bench/real_embeddings.py --build does the same)", file=sys.stderr, flush=True)
        build()
    stored = np.load(_path(EMBEDDINGS), mmap_mode="r")
    if n is not None and n > len(stored):
        raise ValueError(f"the cache holds {len(stored):,} rows, {n:,} asked for")
    x = np.array(stored[:n], dtype=F32)
    if not sentences:
        return x
    with open(_path(SENTENCES), encoding="utf-8") as f:
        text = f.read().split("\n")[:len(x)]
    return x, text


# ---------------------------------------------------------------------------------- stats

def variance_shares(x, tops=(16, 64, 128, 256), block=65536):
    """Share of the variance of the centred rows held by the top directions (float64)."""
    mean = np.zeros(x.shape[1])
    for s in range(0, len(x), block):
        mean += x[s:s + block].sum(axis=0, dtype=np.float64)
    mean /= len(x)
    cov = np.zeros((x.shape[1], x.shape[1]))
    for s in range(0, len(x), block):
        c = x[s:s + block].astype(np.float64) - mean
        cov += c.T @ c
    eig = np.sort(np.linalg.eigvalsh(cov / len(x)))[::-1]
    return {k: float(eig[:k].sum() / eig.sum()) for k in tops if k <= len(eig)}, eig, mean


def cosine_distances(x, sample=2000, pairs=200_000, seed=7):
    """Median cosine distance of a row to its nearest other row (on `sample` rows against
    all) and of random pairs of distinct rows."""
    rng = np.random.default_rng(seed)
    picks = rng.choice(len(x), size=min(sample, len(x)), replace=False)
    best = np.full(len(picks), -np.inf, dtype=F32)
    for s in range(0, len(x), 65536):
        sims = x[picks] @ x[s:s + 65536].T
        own = (picks >= s) & (picks < s + 65536)
        sims[np.nonzero(own)[0], picks[own] - s] = -np.inf
        best = np.maximum(best, sims.max(axis=1))
    i = rng.integers(0, len(x), size=pairs)
    j = rng.integers(0, len(x), size=pairs)
    keep = i != j
    random_pairs = 1 - np.einsum("ij,ij->i", x[i[keep]], x[j[keep]])
    return float(np.median(1 - best)), float(np.median(random_pairs)), 1 - best


def _describe(name, x):
    shares, _, mean = variance_shares(x)
    nearest, random_pair, all_nearest = cosine_distances(x)
    print(f"{name}, {len(x):,} x {x.shape[1]}: norm of the mean row {np.linalg.norm(mean):.3f}")
    print("  share of variance: " + ", ".join(f"top {k} {v:.3f}" for k, v in shares.items()))
    print(f"  cosine distance to the nearest other row, median of {len(all_nearest):,}: {nearest:.3f} "
          f"(quartiles {np.quantile(all_nearest, 0.25):.3f}, {np.quantile(all_nearest, 0.75):.3f}; "
          f"{np.mean(all_nearest < 1e-6):.1%} have an identical twin)")
    print(f"  cosine distance of random pairs, median: {random_pair:.3f}", flush=True)
    return shares


def _common():
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    import common

    return common


def stats(x):
    """The real set's figures, then common.spectrum_like's at the same size and width."""
    spectrum_like = _common().spectrum_like

    real = _describe("real (all-MiniLM-L6-v2, package descriptions)", x)
    for clusters, share in ((0, 0.0), (1000, 0.65)):
        made = _describe(f"spectrum_like(clusters={clusters}, cluster_share={share})",
                         spectrum_like(len(x), x.shape[1], clusters=clusters, cluster_share=share))
        print("  largest share difference from the real set: "
              f"{max(abs(made[k] - real[k]) for k in real):.3f}", flush=True)


def fit(x, tops=(16, 64, 128, 256), n=50_000):
    """The constants of common.spectrum_like: exponent and taper of the law
    lambda_i ~ i^-exponent (1 - i/(d+1))^taper fitted to the real eigenvalues (least squares
    on the cumulative share of variance over every rank), then refined so that the
    generator's own unit rows hold the real shares in the top directions; mean norm."""
    from scipy.optimize import least_squares

    spectrum_like = _common().spectrum_like

    real, eig, mean = variance_shares(x, tops)
    eig = np.maximum(eig, 0)
    cumulative = np.cumsum(eig) / eig.sum()
    rank = np.arange(1, len(eig) + 1)

    def law_shares(p):
        law = rank ** -p[0] * (1 - rank / (len(eig) + 1)) ** p[1]
        return np.cumsum(law) / law.sum()

    law = least_squares(lambda p: law_shares(p) - cumulative, (0.5, 1.0), bounds=([0, 0], [5, 10])).x
    mean_norm = float(np.linalg.norm(mean))
    target = np.array([real[k] for k in tops])

    def generated(p):  # one seed throughout: a smooth function of p
        made = variance_shares(spectrum_like(n, x.shape[1], exponent=p[0], taper=p[1], mean_norm=mean_norm), tops)[0]
        return np.array([made[k] for k in tops]) - target

    refined = least_squares(generated, law, bounds=([0, 0], [5, 10]), diff_step=1e-3).x
    print(f"law fitted to the eigenvalues: exponent {law[0]:.4f}, taper {law[1]:.4f} "
          f"(largest cumulative-share error {np.abs(law_shares(law) - cumulative).max():.4f})")
    print(f"refined on the generator's unit rows: exponent {refined[0]:.4f}, taper {refined[1]:.4f}, "
          f"mean norm {mean_norm:.4f}; share errors {np.round(generated(refined), 4).tolist()}")
    return refined, mean_norm


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="forward pass against published similarities")
    parser.add_argument("--build", action="store_true", help="build the cache (even if one exists)")
    parser.add_argument("--stats", action="store_true", help="spectrum and cosine distances of the cached set and of the generator")
    parser.add_argument("--corpus", action="store_true", help="count the sentences only")
    parser.add_argument("--fit", action="store_true", help="fit the constants of common.spectrum_like")
    args = parser.parse_args()
    if args.check:
        if not check()[0]:
            sys.exit(1)
    if args.corpus:
        print(f"{len(corpus()):,} distinct sentences")
    if args.build:
        build()
    if args.stats:
        stats(load())
    if args.fit:
        fit(load())
    if not (args.check or args.build or args.stats or args.corpus or args.fit):
        parser.print_help()


if __name__ == "__main__":
    main()
