#!/usr/bin/env bash
# One entry point for a fresh machine: installs whatever is missing (Debian packages with
# apt-get, Python packages with pip), builds the module, then runs what was asked for.
#
#   bash run.sh example   the curation example (examples/curate_digits.py)
#   bash run.sh test      the Python and C++ test suites
#   bash run.sh bench     the benchmarks against numpy, faiss and the PaCMAP package
#
# Safe to run any number of times; later runs only rebuild what changed.
set -euo pipefail
cd "$(dirname "$0")"

PY=${PYTHON:-python3}
APT_PACKAGES=(libopenblas-pthread-dev libomp-dev)

install_system_packages() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Builds and installs the module with the given extras (comma separated).
install_module() {
    "$PY" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10"
    command -v cmake >/dev/null || "$PY" -m pip install -q --disable-pip-version-check cmake
    command -v ninja >/dev/null || "$PY" -m pip install -q --disable-pip-version-check ninja
    "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
        -Cbuild-dir=build/run ".[$1]"
}

cpp_tests() {
    cmake -S . -B build/ctest -G Ninja -DSORVELA_PYTHON=OFF -DSORVELA_BUILD_TESTS=ON >/dev/null
    cmake --build build/ctest >/dev/null
    ctest --test-dir build/ctest --output-on-failure
}

command=${1:-}
case "$command" in
    example)
        install_system_packages
        install_module example
        "$PY" examples/curate_digits.py
        ;;
    test)
        install_system_packages
        install_module test
        cpp_tests
        "$PY" -m pytest -q tests
        ;;
    bench)
        install_system_packages
        install_module bench
        for b in bench/bench_*.py; do
            echo "== $b"
            "$PY" "$b"
        done
        ;;
    *)
        echo "usage: bash run.sh example|test|bench" >&2
        exit 2
        ;;
esac
