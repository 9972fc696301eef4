import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qemu import Qemu, artefact  # noqa: E402


@pytest.fixture
def qemu_factory(request):
    """Starts QEMU runs named after the test; all are killed at teardown."""
    runs = []

    def start(image, **kw):
        kw.setdefault("name", request.node.name.replace("/", "_"))
        q = Qemu(image, **kw)
        runs.append(q)
        return q

    yield start
    for q in runs:
        q.close()


def require(path):
    if not os.path.exists(path):
        pytest.fail(f"build output missing: {path} (run make first)")
    return path


__all__ = ["artefact", "require"]
