# The collection is imported as Ansible imports it, ansible_collections.qvflash.station,
# from a folder of links made for the test session.
import json
import os
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))

_root = tempfile.mkdtemp(prefix="qvflash-collections-")
os.makedirs(os.path.join(_root, "ansible_collections", "qvflash"))
os.symlink(COLLECTION, os.path.join(_root, "ansible_collections", "qvflash", "station"))
sys.path.insert(0, _root)


@pytest.fixture
def recorded():
    """A report recorded from the real qvflash-cli, by file name."""

    def load(name):
        with open(os.path.join(HERE, "reports", name)) as handle:
            return json.load(handle)

    return load


@pytest.fixture
def recorded_text():
    def load(name):
        with open(os.path.join(HERE, "reports", name)) as handle:
            return handle.read()

    return load
