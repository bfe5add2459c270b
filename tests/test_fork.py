"""The worker pool survives fork(): data loaders, multiprocessing and pre-forking servers
fork a process that has already used it."""

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import os
    import sorvela

    def work():
        rows = [[float(i % 17), float(i % 5), float(i % 3)] for i in range(20000)]
        selection = sorvela.Selection()
        selection.add_diversifying_strategy(rows, 1.0)   # distances on the pool
        return selection.run_selection([], len(rows), 5)

    before = work()
    pid = os.fork()
    if pid == 0:
        os._exit(0 if work() == before else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert work() == before
    print("ok")
""")


def test_pool_works_in_a_forked_child():
    run = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"
