"""Helpers of the ovauto tests: a state root of the test's own, the build's
program folder, and waiting for a condition with a limit."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TREE, "clients", "python"))


def take_bin_dir():
    """The build's bin folder: "--bin <dir>" on the command line (taken out of
    sys.argv), else ORVEX_BIN_DIR, else build/bin of the tree."""
    if "--bin" in sys.argv:
        at = sys.argv.index("--bin")
        folder = sys.argv[at + 1]
        del sys.argv[at:at + 2]
        os.environ["ORVEX_BIN_DIR"] = folder
    return os.environ.get("ORVEX_BIN_DIR") or os.path.join(TREE, "build", "bin")


def eventually(condition, limit=30.0):
    """True as soon as `condition()` is; False when `limit` seconds pass first."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


class TempRoot:
    """A fresh ORVEX_ROOT for the life of the object."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvex-root-")
        self.previous = os.environ.get("ORVEX_ROOT")
        os.environ["ORVEX_ROOT"] = self.path

    def __truediv__(self, relative):
        return os.path.join(self.path, relative)

    def close(self):
        if self.previous is None:
            os.environ.pop("ORVEX_ROOT", None)
        else:
            os.environ["ORVEX_ROOT"] = self.previous
        for folder, dirs, _ in os.walk(self.path):
            for d in dirs:
                try:
                    os.chmod(os.path.join(folder, d), 0o700)
                except OSError:
                    pass
        shutil.rmtree(self.path, ignore_errors=True)


def run(argv):
    """Runs a program (no shell) and returns its CompletedProcess."""
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)
