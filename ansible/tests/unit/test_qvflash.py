# The module logic on reports recorded from the real qvflash-cli: which arguments the
# modules give the tool, how its statuses and reports become Ansible's changed and failed,
# and what check and diff mode show.
import pytest

from ansible_collections.qvflash.station.plugins.module_utils import qvflash

# The options of the tool as a newer one prints them, beside the recorded 1.1 help.
NEW_FEATURES = {"write", "verify", "restore", "--json", "--progress", "--log", "--timeout",
                "--format", "--offset", "--any-model", "--station", "--dry-run"}


def params(**overrides):
    base = dict(image="/srv/logic.QVGR0220B", boards="all", state="written", format=None,
                offset=None, any_model=False, backup=True, timeout=None, size=None, log=None,
                station=None)
    base.update(overrides)
    return base


@pytest.mark.parametrize(
    "overrides, check_mode, expected",
    [
        ({}, False, ["--json", "--progress=none", "write", "-b", "all", "--", "/srv/logic.QVGR0220B"]),
        ({"boards": [2, "0"]}, False, ["--json", "--progress=none", "write", "-b", "2,0", "--", "/srv/logic.QVGR0220B"]),
        ({"boards": 1, "backup": False}, True,
         ["--json", "--progress=none", "write", "-b", "1", "--dry-run", "--no-backup", "--", "/srv/logic.QVGR0220B"]),
        ({"format": "ihex", "offset": "0x1000", "any_model": True, "size": "128K"}, False,
         ["--json", "--progress=none", "write", "-b", "all", "--format", "ihex", "--offset", "0x1000",
          "--any-model", "--size", "128K", "--", "/srv/logic.QVGR0220B"]),
        ({"log": "/var/log/q.jsonl", "timeout": 30.0, "station": "line-3"}, False,
         ["--json", "--progress=none", "--log", "/var/log/q.jsonl", "--timeout", "30", "--station", "line-3",
          "write", "-b", "all", "--", "/srv/logic.QVGR0220B"]),
        # Verifying never plans a write, so check mode has nothing to add.
        ({"state": "verified", "backup": False}, True,
         ["--json", "--progress=none", "verify", "-b", "all", "--", "/srv/logic.QVGR0220B"]),
        ({"image": "-odd-name"}, False, ["--json", "--progress=none", "write", "-b", "all", "--", "-odd-name"]),
    ],
    ids=["defaults", "a list of boards", "check mode without backup", "image options",
         "global options", "verified", "an image named like an option"],
)
def test_write_arguments(overrides, check_mode, expected):
    assert qvflash.write_arguments(params(**overrides), NEW_FEATURES, check_mode) == expected


def test_arguments_for_a_tool_without_progress_leave_it_out(recorded_text):
    features = qvflash.help_options(recorded_text("help-1.1.txt")) | qvflash.help_options(
        recorded_text("help-1.1-write.txt"))
    assert {"write", "verify", "list", "--json", "--log", "--timeout", "--dry-run", "--no-backup"} <= features
    assert "--progress" not in features and "restore" not in features
    assert qvflash.write_arguments(params(), features)[:2] == ["--json", "write"]


@pytest.mark.parametrize(
    "overrides, command, missing",
    [
        ({}, "write", []),
        ({"format": "srec", "offset": "0", "any_model": True}, "write", ["--any-model", "--format", "--offset"]),
        ({"station": "a"}, "write", ["--station"]),
        ({}, "restore", ["restore"]),
    ],
    ids=["nothing new asked", "image options", "station", "restore command"],
)
def test_a_tool_too_old_is_named_by_what_it_lacks(recorded_text, overrides, command, missing):
    features = qvflash.help_options(recorded_text("help-1.1.txt")) | qvflash.help_options(
        recorded_text("help-1.1-write.txt"))
    assert qvflash.missing_features(params(**overrides), features, command) == missing
    assert qvflash.missing_features(params(**overrides), NEW_FEATURES, command) == []


@pytest.mark.parametrize("boards", [4, "x", [0, 0], [], ["-1"]])
def test_boards_that_are_no_board_indexes_are_refused(boards):
    with pytest.raises(ValueError, match="boards"):
        qvflash.boards_argument(boards)


@pytest.mark.parametrize(
    "status, words",
    [(0, "success"), (1, "board said no"), (2, "wrong usage"), (3, "driver"), (4, "file"),
     (130, "interrupted"), (-9, "signal 9"), (77, "status 77")],
)
def test_exit_statuses_in_words(status, words):
    assert words in qvflash.status_message(status)


@pytest.mark.parametrize(
    "report, rc, command, check_mode, changed, failed, per_board",
    [
        ("write-one-changed.json", 0, "write", False, True, False, {0: (True, 0)}),
        ("write-one-equal.json", 0, "write", False, False, False, {0: (False, 0)}),
        ("write-one-dry.json", 0, "write", True, True, False, {0: (True, 0)}),
        # A board that already holds the image next to one whose stuck bit fails its program
        # after an erase: the erase changed it, and its status is the board's own.
        ("write-all-stuck.json", 1, "write", False, True, True, {0: (False, 0), 1: (True, 1)}),
        # The same from a tool whose report carries schema 2: both boards changed.
        ("write-all-stuck-schema2.json", 1, "write", False, True, True, {0: (True, 0), 1: (True, 1)}),
        # The erase alone changed it: its first byte's program failed.
        ("write-one-erased-then-failed.json", 1, "write", False, True, True, {0: (True, 1)}),
        # No byte programmed whole, but the failing one's cleared bits are on the chip.
        ("write-one-first-byte-failed.json", 1, "write", False, True, True, {0: (True, 1)}),
        # A write sector by sector answers in one step: the sectors erased, the bytes
        # programmed; one whose program failed in its second sector changed the first.
        ("write-one-sectors.json", 0, "write", False, True, False, {0: (True, 0)}),
        ("write-one-sectors-failed.json", 1, "write", False, True, True, {0: (True, 1)}),
        ("verify-all-stuck.json", 1, "verify", False, False, True, {0: (False, 0), 1: (False, 1)}),
        ("write-nodriver.json", 3, "write", False, False, True, {0: (False, 3)}),
        ("write-usage.json", 2, "write", False, False, True, {}),
    ],
    ids=["changed", "equal", "dry run that would change", "stuck bit among good boards",
         "schema 2",
         "erased, then its first byte failed",
         "its first byte failed without an erase", "sector by sector",
         "sector by sector, failed in the second", "verify", "no driver", "usage"],
)
def test_reports_become_changed_and_failed(recorded, report, rc, command, check_mode, changed,
                                           failed, per_board):
    result = qvflash.summarize(recorded(report), rc, command, check_mode)
    assert (result["changed"], result["failed"]) == (changed, failed)
    assert {b["index"]: (b["changed"], b["exit_status"]) for b in result["boards"]} == per_board


def test_a_failed_board_is_named_with_its_status_and_the_good_ones_too(recorded):
    result = qvflash.summarize(recorded("write-all-stuck.json"), 1)
    assert result["msg"].startswith("qvflash-cli write failed on 1 of 2 boards: board 1: status 1, "
                                    "the board said no")
    assert "program failed at 0x00010: expected 0x88, found 0x08" in result["msg"]
    assert result["msg"].endswith("(board 0 ok)")


@pytest.mark.parametrize(
    "report, stderr",
    [("write-nodriver.json", ""), ("write-all-nodriver.json", "write-all-nodriver.stderr"),
     ("write-all-nodriver-schema2.json", "")],
    ids=["one board: in the report", "all boards, an older tool: on standard error only",
         "all boards: in the report"])
def test_a_missing_driver_is_named(recorded, recorded_text, report, stderr):
    result = qvflash.summarize(recorded(report), 3, stderr=recorded_text(stderr) if stderr else "")
    assert result["failed"]
    assert "board or driver problem" in result["msg"]
    assert "Not Found VORNIQ.DLL : Check Please ! (libvorniq.so: " in result["msg"]


def test_a_usage_failure_without_boards_says_the_tool_error(recorded):
    result = qvflash.summarize(recorded("write-usage.json"), 2)
    assert result["msg"] == ("qvflash-cli write failed with status 2, wrong usage of qvflash-cli (an "
                             "option or value it does not take): The following arguments were not "
                             "expected: logic.QVGR0220B --format")


def test_a_dry_run_names_what_would_change_and_changes_nothing(recorded):
    report = recorded("write-one-dry.json")
    assert qvflash.summarize(report, 0, check_mode=True)["msg"] == "would change board 0"
    # The same report read as a real run: a dry run erased and programmed nothing.
    assert qvflash.summarize(report, 0, check_mode=False)["changed"] is False


@pytest.mark.parametrize(
    "text, error",
    [("", "no report"), ("board 0: read ok", "not JSON"), ("[1, 2]", "not a JSON object")],
)
def test_output_that_is_no_report(text, error):
    with pytest.raises(ValueError, match=error):
        qvflash.parse_report(text)


def test_a_failed_board_keeps_its_error_code(recorded):
    boards = qvflash.summarize(recorded("write-all-stuck-schema2.json"), 1)["boards"]
    assert [board.get("error_code") for board in boards] == [None, "program_failed"]
    assert qvflash.schema_warning(recorded("write-all-stuck-schema2.json")) is None


@pytest.mark.parametrize("schema, warns", [(None, False), (2, False), (3, True), ("2", True)])
def test_a_newer_report_schema_warns(recorded, schema, warns):
    report = recorded("write-one-equal.json")
    if schema is not None:
        report["schema"] = schema
    assert (qvflash.schema_warning(report) is not None) == warns


def test_the_sector_map_shows_only_the_sectors_that_change():
    sector = 16
    before = b"\xff" * sector + bytes(range(sector)) + b"\x00" * sector
    after = qvflash.overlay(before, b"\x01\x02", offset=sector + 4)
    diff = qvflash.sector_diff(before, after, sector, "board 0")
    before_lines = diff["before"].splitlines()
    after_lines = diff["after"].splitlines()
    assert before_lines[0] == after_lines[0] == "0x000000 erased"
    assert before_lines[1] != after_lines[1] and after_lines[1].startswith("0x000010 sha256 ")
    assert before_lines[2] == after_lines[2]
    assert len(after) == len(before) and after[20:22] == b"\x01\x02" and after[:20] == before[:20]
    assert (diff["before_header"], diff["after_header"]) == ("board 0 before", "board 0 after")


@pytest.mark.parametrize("text, value", [("0x1000", 4096), ("4096", 4096), (" 0X10 ", 16), (7, 7)])
def test_offsets_as_the_command_line_takes_them(text, value):
    assert qvflash.parse_address(text) == value


@pytest.mark.parametrize(
    "overrides, features, raw",
    [({"format": "raw"}, NEW_FEATURES, True), ({"format": "ihex"}, NEW_FEATURES, False),
     ({"image": "/srv/logic.HEX"}, NEW_FEATURES, False), ({}, NEW_FEATURES, True),
     ({"image": "/srv/logic.hex"}, {"write"}, True)],
    ids=["raw", "ihex", "records by name", "a raw name", "a tool that reads every file raw"],
)
def test_which_images_are_the_chips_bytes(overrides, features, raw):
    assert qvflash.image_is_raw(params(**overrides), features) == raw


def test_a_dry_run_of_records_marks_the_planned_erases(recorded):
    plan = dict(recorded("write-one-dry.json")["plan"], erase_sectors=[16])
    before = b"\xff" * 16 + b"\x00" * 32
    lines = qvflash.planned_sector_lines(before, 16, plan).splitlines()
    assert lines == ["0x000000 erased", "0x000010 erased, then programmed",
                     qvflash.sector_lines(before[32:], 16).replace("0x000000", "0x000020").strip(),
                     "(and 8155 bytes programmed without an erase, not shown by sector)"]


@pytest.mark.parametrize(
    "overrides, check_mode, expected",
    [
        ({}, False, ["--json", "--progress=none", "restore", "-b", "1"]),
        ({"backup": "ab" * 32}, True, ["--json", "--progress=none", "restore", "-b", "1", "--dry-run", "--", "ab" * 32]),
        ({"backup": "/srv/board1.bin", "log": "/var/log/q.jsonl"}, False,
         ["--json", "--progress=none", "--log", "/var/log/q.jsonl", "restore", "-b", "1", "--", "/srv/board1.bin"]),
    ],
    ids=["the newest backup", "one named by digest, check mode", "a file, with the log"],
)
def test_restore_arguments(overrides, check_mode, expected):
    restore = dict(board=1, backup=None, timeout=None, log=None, station=None)
    restore.update(overrides)
    assert qvflash.restore_arguments(restore, NEW_FEATURES, check_mode) == expected
