# Running qvflash-cli on a station and reading what it says: the command line each module
# gives it, its exit statuses in words, and its JSON report turned into Ansible's terms
# (changed, failed, per-board results, a sector map for diff mode).
#
# Everything here but QvflashCli is plain functions of plain data, so that the tests can
# feed them reports recorded from the real tool.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import json
import os
import re

# The report schema this collection was written for. A report without "schema" comes
# from a tool that predates the field; its shape is the same.
KNOWN_SCHEMA = 2

# The exit statuses of qvflash-cli, as its manual page and README list them.
EXIT_MESSAGES = {
    0: "success",
    1: "the board said no (a mismatch, a program or erase that failed, not blank, "
    "or two reads that disagree)",
    2: "wrong usage of qvflash-cli (an option or value it does not take)",
    3: "a board or driver problem (no driver, a missing entry point, no such board, "
    "a board refused or in use, or one that stopped answering)",
    4: "a file problem (a file that cannot be read or written, or an image that "
    "does not fit the chip)",
    130: "interrupted",
}

BOARD_COUNT = 4

# Module options that need an option of the command line which older tools lack, with
# the option's name as its --help prints it.
OPTION_NEEDS = {
    "format": "--format",
    "offset": "--offset",
    "any_model": "--any-model",
    "station": "--station",
}


def status_message(status):
    """What an exit status of qvflash-cli means, in words."""
    if status in EXIT_MESSAGES:
        return EXIT_MESSAGES[status]
    if status is not None and status < 0:
        # subprocess reports a process ended by a signal as minus the signal's number.
        return "qvflash-cli was ended by signal %d" % -status
    return "qvflash-cli ended with status %s, which it does not document" % status


def boards_argument(boards):
    """The -b value for the module's boards option: "all", an index, or a list."""
    if boards is None or boards == "all" or boards == ["all"]:
        return "all"
    if isinstance(boards, (int, str)):
        boards = [boards]
    indexes = []
    for board in boards:
        text = str(board).strip()
        if not text.isdigit() or int(text) >= BOARD_COUNT:
            raise ValueError(
                "boards: %r is not a board index (0 to %d), a list of them, or all"
                % (board, BOARD_COUNT - 1)
            )
        if int(text) in indexes:
            raise ValueError("boards: board %s is named twice" % text)
        indexes.append(int(text))
    if not indexes:
        raise ValueError("boards: the list is empty (name boards, or all)")
    return ",".join(str(i) for i in indexes)


def help_options(text):
    """The long options and the commands a --help text names."""
    names = set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", text))
    in_commands = False
    for line in text.splitlines():
        if re.match(r"^\s*subcommands\s*:", line, re.IGNORECASE):
            in_commands = True
            continue
        if in_commands:
            match = re.match(r"^\s+([a-z][a-z0-9-]*)(\s|$)", line)
            if match:
                names.add(match.group(1))
            elif line.strip():
                in_commands = False
    return names


def missing_features(params, features, command="write"):
    """The options this call needs that the tool on the host does not have."""
    missing = []
    if command not in features:
        missing.append(command)
    for key, option in sorted(OPTION_NEEDS.items()):
        value = params.get(key)
        if value is None or value is False:
            continue
        if option not in features:
            missing.append(option)
    return missing


def global_arguments(params, features, check_mode=False):
    """The options before the command: the report, no progress, the log, the time-out.

    Check mode changes nothing on the host, the station's log included: its run is not
    logged."""
    args = ["--json"]
    # Progress would only go to standard error, which nobody reads here; an older tool
    # without the option prints one line a step there, which does no harm.
    if "--progress" in features:
        args.append("--progress=none")
    if params.get("log") and not check_mode:
        args += ["--log", params["log"]]
    if params.get("timeout"):
        args += ["--timeout", "%g" % params["timeout"]]
    if params.get("station"):
        args += ["--station", params["station"]]
    return args


def write_arguments(params, features, check_mode=False):
    """qvflash-cli's arguments for the flash module (without the program's own path)."""
    verify_only = params.get("state") == "verified"
    command = "verify" if verify_only else "write"
    args = global_arguments(params, features, check_mode) + [
        command, "-b", boards_argument(params.get("boards"))]
    if not verify_only:
        if check_mode:
            args.append("--dry-run")
        if params.get("backup") is False:
            args.append("--no-backup")
    if params.get("format"):
        args += ["--format", params["format"]]
    if params.get("offset") is not None:
        args += ["--offset", str(params["offset"])]
    if params.get("any_model"):
        args.append("--any-model")
    if params.get("size"):
        args += ["--size", str(params["size"])]
    # The image last, after "--", so that a file name starting with "-" stays a name.
    args += ["--", params["image"]]
    return args


def restore_arguments(params, features, check_mode=False):
    """qvflash-cli's arguments for the restore module."""
    args = global_arguments(params, features, check_mode) + [
        "restore", "-b", boards_argument(params["board"])]
    if check_mode:
        args.append("--dry-run")
    if params.get("backup"):
        args += ["--", params["backup"]]
    return args


def host_path(name):
    """A file name on the host as the user gave it: a leading ~ is the home folder, and
    nothing else is changed. Ansible's type path would also expand $NAME anywhere in it,
    and a file may be called logic$HOME.bin."""
    return os.path.expanduser(name) if name else name


def parse_report(stdout):
    """The JSON report qvflash-cli printed, or ValueError saying why there is none."""
    text = stdout.strip()
    if not text:
        raise ValueError("qvflash-cli printed no report")
    try:
        report = json.loads(text)
    except ValueError as error:
        raise ValueError("qvflash-cli's report is not JSON (%s): %s" % (error, text[:200]))
    if not isinstance(report, dict):
        raise ValueError("qvflash-cli's report is not a JSON object: %s" % text[:200])
    return report


def schema_warning(report):
    """A warning when the report is of a schema newer than this collection knows."""
    schema = report.get("schema", 1)
    if not isinstance(schema, int) or schema > KNOWN_SCHEMA:
        return (
            "qvflash-cli's report has schema %r; this collection knows schema %d and "
            "older, so some fields may be read wrong: update the collection"
            % (schema, KNOWN_SCHEMA)
        )
    return None


def board_records(report):
    """The per-board records of a report: one board's report is its own record."""
    boards = report.get("boards")
    if isinstance(boards, list):
        return [board for board in boards if isinstance(board, dict)]
    if isinstance(report.get("board"), dict):
        return [report]
    return []


def board_index(board):
    record = board.get("board")
    if isinstance(record, dict):
        return record.get("index")
    return None


def board_changed(board):
    """Whether the run erased or programmed anything on the board (even if it then failed).

    A program that failed counts even when it programmed no byte whole: the failing byte's
    program has cleared what bits it could. A write that goes sector by sector answers in
    one step, "write", with the sectors it erased and the bytes it programmed; one that
    stopped may have begun an erase or a program it could not count, so it counts too."""
    for step in board.get("steps") or []:
        name = step.get("name")
        if name == "erase":
            return True
        if name == "program" and (step.get("programmed", step.get("bytes", 0)) or step.get("result") != "ok"):
            return True
        if name == "write" and (step.get("erased", 0) or step.get("programmed", 0)
                                or step.get("result") != "ok"):
            return True
    return False


def board_would_change(board):
    """For a dry run: whether the plan erases or programs anything."""
    plan = board.get("plan")
    return isinstance(plan, dict) and plan.get("equal") is False


def board_summary(board, check_mode=False):
    status = board.get("exit_status")
    if status is None:
        status = 0 if board.get("result") == "ok" else 1
    summary = {
        "index": board_index(board),
        "label": (board.get("board") or {}).get("label"),
        "chip": board.get("chip"),
        "result": board.get("result", "failed"),
        "exit_status": status,
        "status_message": status_message(status),
        "changed": board_would_change(board) if check_mode else board_changed(board),
    }
    for key in ("error", "error_code", "backup", "plan"):
        if key in board:
            summary[key] = board[key]
    return summary


def last_error_line(stderr):
    """The tool's last message on standard error, without its "qvflash-cli: " prefix."""
    lines = [line.strip() for line in (stderr or "").splitlines() if line.strip()]
    if not lines:
        return None
    line = lines[-1]
    return line[len("qvflash-cli: "):] if line.startswith("qvflash-cli: ") else line


def summarize(report, rc, command="write", check_mode=False, stderr=None):
    """Ansible's view of one run: changed, failed, a message, and every board's result.

    A run that fails before any board (no driver, no boards) may leave its reason on
    standard error only; then that is the message's end."""
    boards = [board_summary(board, check_mode) for board in board_records(report)]
    changed = any(board["changed"] for board in boards)
    failed_boards = [board for board in boards if board["exit_status"] != 0]
    failed = rc != 0 or bool(failed_boards)
    if failed_boards:
        parts = []
        for board in failed_boards:
            parts.append(
                "board %s: status %d, %s%s"
                % (
                    board["index"],
                    board["exit_status"],
                    board["status_message"],
                    (": " + board["error"]) if board.get("error") else "",
                )
            )
        good = [str(board["index"]) for board in boards if board["exit_status"] == 0]
        msg = "qvflash-cli %s failed on %d of %d boards: %s" % (
            command,
            len(failed_boards),
            len(boards),
            "; ".join(parts),
        )
        if good:
            msg += " (board%s %s ok)" % ("s" if len(good) > 1 else "", ", ".join(good))
    elif failed:
        msg = "qvflash-cli %s failed with status %d, %s" % (command, rc, status_message(rc))
        reason = report.get("error") or last_error_line(stderr)
        if reason:
            msg += ": " + str(reason)
    else:
        verb = "would change" if check_mode else "changed"
        touched = [str(board["index"]) for board in boards if board["changed"]]
        if touched:
            msg = "%s board%s %s" % (verb, "s" if len(touched) > 1 else "", ", ".join(touched))
        else:
            msg = {
                "write": "every board holds the image already",
                "restore": "the board holds the backup already",
            }.get(command, "ok")
    return {
        "changed": changed,
        "failed": failed,
        "msg": msg,
        "boards": boards,
        "exit_status": rc,
    }


def sector_lines(data, sector_size):
    """One line a sector: its address and "erased", or the start of its SHA-256."""
    lines = []
    for start in range(0, len(data), sector_size):
        sector = data[start:start + sector_size]
        if sector.count(b"\xff") == len(sector):
            text = "erased"
        else:
            text = "sha256 " + hashlib.sha256(sector).hexdigest()[:16]
        lines.append("0x%06X %s\n" % (start, text))
    return "".join(lines)


def overlay(contents, image, offset=0):
    """What a write leaves on a chip: the image at its offset, the chip's bytes elsewhere."""
    end = offset + len(image)
    return contents[:offset] + image + contents[end:]


def sector_diff(before, after, sector_size, label):
    return {
        "before_header": "%s before" % label,
        "after_header": "%s after" % label,
        "before": sector_lines(before, sector_size),
        "after": sector_lines(after, sector_size),
    }


# File names that a tool with --format reads as other than raw bytes when no format is given.
RECORD_SUFFIXES = (".hex", ".ihex", ".ihx", ".srec", ".s19", ".s28", ".s37", ".mot")


def image_is_raw(params, features):
    """Whether the image file's bytes are the chip's bytes (no records to decode)."""
    if params.get("format"):
        return params["format"] == "raw"
    if "--format" not in features:
        return True  # a tool without --format reads every image raw
    return not str(params.get("image", "")).lower().endswith(RECORD_SUFFIXES)


def planned_sector_lines(before, sector_size, plan):
    """The after side of a dry run's sector map when the image's bytes are not at hand
    (records): the plan's erased sectors are marked; sectors the plan only programs look
    unchanged, which the line at the end says."""
    erased = set(plan.get("erase_sectors") or [])
    everything = bool(plan.get("chip_erase"))
    lines = sector_lines(before, sector_size).splitlines(True)
    out = []
    for index, line in enumerate(lines):
        start = index * sector_size
        out.append("0x%06X erased, then programmed\n" % start if everything or start in erased else line)
    if not plan.get("equal", True):
        out.append("(and %d bytes programmed without an erase, not shown by sector)\n"
                   % plan.get("program_bytes", 0))
    return "".join(out)


def parse_address(text):
    """An offset as the command line takes it: decimal, or hexadecimal with 0x."""
    if isinstance(text, int):
        return text
    text = str(text).strip().lower()
    return int(text, 16) if text.startswith("0x") else int(text)


class QvflashCli:
    """qvflash-cli on the managed host: found once, asked what it supports, then run."""

    def __init__(self, module, name="qvflash-cli"):
        self.module = module
        if os.sep in name:
            path = name if os.access(name, os.X_OK) and os.path.isfile(name) else None
        else:
            path = module.get_bin_path(name)
        if not path:
            module.fail_json(
                msg="qvflash-cli is not installed on this host: %s was not found%s; install "
                "the qvflash package or give its path in the cli option"
                % (name, "" if os.sep in name else " on PATH (%s)" % os.environ.get("PATH", "")),
                exit_status=None,
            )
        self.path = path
        self._features = None

    def features(self, command):
        """The long options of the tool and of one command, and its commands."""
        if self._features is None:
            names = set()
            for args in ([self.path, "--help"], [self.path, command, "--help"]):
                rc, out, err = self.module.run_command(args)
                if rc == 0:
                    names |= help_options(out)
            self._features = names
        return self._features

    def require(self, params, command):
        missing = missing_features(params, self.features(command), command)
        if missing:
            rc, out, err = self.module.run_command([self.path, "--version"])
            version = out.strip() or "unknown version"
            self.module.fail_json(
                msg="qvflash-cli on this host (%s, %s) is too old for this task: it has no %s"
                % (self.path, version, ", ".join(missing)),
                missing=missing,
            )

    def run(self, args):
        """Runs the tool; returns (status, report or None, stdout, stderr)."""
        # The arguments as they are: run_command would expand ~ and $NAME in each (an image
        # called logic$HOME.bin), which host_path has done for the names already.
        rc, out, err = self.module.run_command([self.path] + args, expand_user_and_vars=False)
        try:
            report = parse_report(out)
        except ValueError:
            report = None
        return rc, report, out, err
