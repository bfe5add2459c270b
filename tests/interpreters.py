"""The CPython interpreters on this machine, one per version: those on PATH and those
that pyenv keeps (looked up directly: its shims on PATH run only the selected version).

    python tests/interpreters.py [MIN]   prints "VERSION PATH" for each, MIN (e.g. 3.11) and up
"""

import glob
import os
import shutil
import subprocess
import sys

PROBE = "import sys, platform; print(platform.python_implementation(), '%d.%d' % sys.version_info[:2], sys.executable)"


def _candidates():
    for minor in range(30, 5, -1):
        path = shutil.which(f"python3.{minor}")
        if path and os.path.basename(os.path.dirname(path)) != "shims":
            yield path
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    yield from sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3")))
    for prefix in ("/usr/local/bin", "/usr/bin"):
        yield from sorted(glob.glob(os.path.join(prefix, "python3.[0-9]*")))


def find(minimum=(3, 0)):
    """{(major, minor): executable} of the CPython interpreters that start, the first
    found for each version."""
    found = {}
    for path in _candidates():
        try:
            run = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        fields = run.stdout.split(maxsplit=2)
        if run.returncode != 0 or len(fields) != 3 or fields[0] != "CPython":
            continue
        version = tuple(int(part) for part in fields[1].split("."))
        if version >= minimum and version not in found:
            found[version] = fields[2].strip()
    return dict(sorted(found.items()))


if __name__ == "__main__":
    minimum = tuple(int(part) for part in sys.argv[1].split(".")) if len(sys.argv) > 1 else (3, 0)
    for version, path in find(minimum).items():
        print("%d.%d" % version, path)
