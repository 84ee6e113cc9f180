# What the modules hand the tool for names on the host and in check mode: a check-mode
# run appends nothing to the station's log, and a name is taken as it is, ~ aside.
import os

import pytest

from ansible_collections.qvflash.station.plugins.module_utils import qvflash

FEATURES = {"write", "verify", "restore", "--json", "--progress", "--log", "--dry-run"}


@pytest.mark.parametrize("check_mode", [False, True], ids=["run", "check mode"])
def test_the_log_only_outside_check_mode(check_mode):
    write = qvflash.write_arguments(
        dict(image="/srv/a.bin", boards="all", state="written", log="/var/log/q.jsonl"),
        FEATURES, check_mode)
    restore = qvflash.restore_arguments(dict(board=0, log="/var/log/q.jsonl"), FEATURES, check_mode)
    for args in (write, restore):
        assert ("--log" in args) == (not check_mode), args
        assert ("--dry-run" in args) == check_mode, args


@pytest.mark.parametrize(
    "name, expected",
    [
        ("/srv/logic$HOME.bin", "/srv/logic$HOME.bin"),
        ("/srv/${USER}.bin", "/srv/${USER}.bin"),
        ("~/logic.bin", os.path.join(os.path.expanduser("~"), "logic.bin")),
        ("/srv/a~b.bin", "/srv/a~b.bin"),
        (None, None),
    ],
)
def test_a_name_is_taken_as_it_is(name, expected):
    assert qvflash.host_path(name) == expected
