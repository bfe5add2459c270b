#!/usr/bin/env bash
# The large cases that real embeddings and every processor are held to, in one run:
# similarity, typicality, diversifying and the 2D layout against their peers, on real
# sentence embeddings and on generated rows, each case with its peer in the same process.
#
#   bash bench/targets.sh [none|avx2|avxvnni] [LOG]
#
# The level caps both sides alike: "avx2" runs this machine as an AVX2-only processor
# would (sorvela capped with SORVELA_MAX_ISA, the peers on their AVX2 kernels), "avxvnni"
# caps sorvela at AVX-VNNI and the peers at AVX2; "none" (the default) runs everything on
# what the machine has. Every case runs on two cores (OMP_NUM_THREADS=2, the first two this
# process may use), as the published figures do. The output goes to LOG (default
# /tmp/sorvela-targets-LEVEL.log) as well as the terminal.
#
# Run `bash run.sh bench` once first: it installs the module and the peers. The whole run
# takes about an hour on two cores; start nothing else meanwhile.
set -euo pipefail
cd "$(dirname "$0")"

level=${1:-none}
log=${2:-/tmp/sorvela-targets-$level.log}
PY=${PYTHON:-python3}

case $level in
    none) caps=() ;;
    avx2) caps=(SORVELA_MAX_ISA=avx2 OPENBLAS_CORETYPE=Haswell FAISS_OPT_LEVEL=avx2
                NPY_DISABLE_CPU_FEATURES="X86_V4 AVX512_ICL" NUMBA_CPU_NAME=haswell) ;;
    avxvnni) caps=(SORVELA_MAX_ISA=avxvnni OPENBLAS_CORETYPE=Haswell FAISS_OPT_LEVEL=avx2
                   NPY_DISABLE_CPU_FEATURES="X86_V4 AVX512_ICL" NUMBA_CPU_NAME=haswell) ;;
    *) echo "usage: bash bench/targets.sh [none|avx2|avxvnni] [LOG]" >&2; exit 2 ;;
esac

# Two cores this process may run on.
cores=$("$PY" -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')

run() {
    echo "### $level: $*" | tee -a "$log"
    # A case that misses its target (or fails) is reported; the run goes on.
    env "${caps[@]}" OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 taskset -c "$cores" "$PY" "$@" 2>&1 | tee -a "$log" ||
        echo "### the case above ended with an error" | tee -a "$log"
}

: >"$log"
{
    grep -m1 "^model name" /proc/cpuinfo
    echo "vector extensions: $(grep -m1 -o -w -E "avx2|avx512f|avx512_vnni|avx_vnni" /proc/cpuinfo | tr '\n' ' ')"
} | tee -a "$log"

run bench_scores.py --only similarity --rows real --n 200000 --queries 2000 --repeats 3 --no-memory
for rows in embedding spectrum; do
    run bench_scores.py --only similarity --rows $rows --n 1000000 --queries 2000 --dim 256 --repeats 2 --no-memory
done
run bench_scores.py --only typicality --rows real --n 100000 --repeats 1 --no-memory
run bench_scores.py --only typicality --rows spectrum --n 100000 --dim 768 --repeats 1 --no-memory
run bench_diversifying.py --short
run -c '
import bench_diversifying as b
from common import header
header("diversifying selection, 1,000,000 x 768")
for picks in (300, 1000):
    for kind in ("embedding", "spectrum"):
        b.embedding_case(kind, 1_000_000, 768, picks, 100, target=0.2)
'
run bench_pacmap.py real30k spectrum30k real100k spectrum100k cliff --repeat 1 --out "${log%.log}-pacmap.json"
echo "### done $(date -u +%FT%TZ)" | tee -a "$log"
