"""Ctrl-C during a long call: KeyboardInterrupt within a fraction of a second, and the
instance keeps working.

Each case runs in a fresh interpreter that builds its inputs, says "ready" and starts the
long call; the test sends SIGINT a moment later. Both processes read the same monotonic
clock, so the child's time of catching KeyboardInterrupt minus the time of sending is the
latency (the goal is 0.5 s; the assertion leaves room for a loaded machine). The child's
pool has two threads, whatever the machine has: with fifteen cores the calls would end
before the signal, and the calls after it, which run the whole work again, grow with the
inputs.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent("""
    import json, signal, sys, time
    import numpy as np
    import sorvela

    # A shell that starts a job in the background leaves SIGINT ignored in its children;
    # the default handler is what raises KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    setup, call, after = sys.argv[1:]
    ns = {"np": np, "sorvela": sorvela, "rng": np.random.default_rng(7)}
    exec(setup, ns)
    print("ready", flush=True)
    started = time.monotonic()
    try:
        exec(call, ns)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    caught = time.monotonic()
    exec(after, ns)
    print(json.dumps({"outcome": outcome, "started": started, "caught": caught, "after": ns["after"]}))
""")

SIGNAL_AFTER = 0.3  # seconds into the call
LATENCY_LIMIT = 1.5
# Each long call takes 1.2 to 1.6 s on two threads of the fastest core seen here (AMD EPYC,
# Zen 5, AVX-512 VNNI), four or more times the signal's delay.
CHILD_ENV = dict(os.environ, OMP_NUM_THREADS="2")

CASES = {
    "typicality": (
        "x = rng.standard_normal((45000, 256), dtype=np.float32); t = sorvela.Typicality(x)",
        "t.calculate_typicality(10)",
        "s = t.calculate_typicality(3); after = [len(s), all(0.0 <= v <= 1.0 for v in s)]",
        [45000, True],
    ),
    "similarity": (
        "keys = rng.standard_normal((200000, 128), dtype=np.float32); s = sorvela.Similarity(keys)\n"
        "queries = rng.standard_normal((20000, 128), dtype=np.float32)",
        "s.calculate_similarity(queries)",
        "r = s.calculate_similarity(keys[:1]); after = [len(r), r[0] > 0.99]",  # key 0 is the query
        [200000, True],
    ),
    "2d embedding": (
        "x = rng.standard_normal((30000, 32), dtype=np.float32); e = sorvela.TwoDimEmbedding(x)",
        "e.calculate_2d_embedding()",
        "after = len(e.calculate_2d_embedding())",
        30000,
    ),
    "run_selection": (
        "x = rng.standard_normal((200000, 64), dtype=np.float32); sel = sorvela.Selection()\n"
        "sel.add_diversifying_strategy(x, 1.0)",
        "sel.run_selection([], len(x), 5000)",
        "r = sel.run_selection([], len(x), 2); after = [len(set(r)), all(0 <= i < len(x) for i in r)]",
        [2, True],
    ),
    # An interrupted adder adds nothing: with no strategy, every candidate scores the same.
    "adder": (
        "x = rng.standard_normal((45000, 256), dtype=np.float32); sel = sorvela.Selection()\n"
        "subparts = [[i] for i in range(len(x))]",
        "sel.add_subpart_typicality_strategy(x, subparts, 1.0, 10)",
        "after = sel.run_selection([], 3, 3)",
        [0, 1, 2],
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_long_call_and_the_instance_works_after(case):
    setup, call, after, expected_after = CASES[case]
    child = subprocess.Popen([sys.executable, "-c", CHILD, setup, call, after], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=CHILD_ENV)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(SIGNAL_AFTER)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    latency = report["caught"] - sent
    print(f"{case}: KeyboardInterrupt {latency:.3f} s after SIGINT")
    assert report["outcome"] == "interrupted"
    assert report["caught"] - report["started"] >= SIGNAL_AFTER - 0.05  # the call was under way
    assert latency < LATENCY_LIMIT
    assert report["after"] == expected_after
