#!/usr/bin/python
# Writes a logic image onto the Qv boards of a station through qvflash-cli.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: flash
short_description: Write a logic image onto the Qv boards of a host, only where it is not there yet
version_added: "1.1.0"
description:
  - Runs C(qvflash-cli write) on the managed host, with C(--json) and C(--progress=none),
    on every board named. The tool changes only what must change, and a board that already
    holds the image is left alone, so the task is idempotent.
  - Before anything is erased, each changed board is backed up into the host's state folder
    in C($XDG_STATE_HOME/qvflash/backups/), unless C(backup=false).
  - The task is C(changed) when any board was erased or programmed, and C(failed) when any
    board failed; the results of the other boards are returned all the same.
  - In check mode the tool plans the write (C(--dry-run)) and touches nothing, the log and the
    state folders included; the result says which boards would change. In diff mode the boards' sector maps before and after are shown.
  - With C(state=verified) the boards are only compared with the image; the task never changes.
  - Options the tool on the host is too old for (C(format), C(offset), C(any_model),
    C(station)) fail the task with a message naming them, before any board is touched.
author:
  - Qv flash writer developers
options:
  image:
    description:
      - The image file on the managed host.
      - With C(src), where the controller's file is copied to first; without C(image), it goes
        to a temporary file that is removed afterwards.
      - The name is taken as it is, a leading C(~) aside; C($NAME) in it is no variable (a file
        may be called C(logic$HOME.bin)). With C(src), such a name is refused, since Ansible's
        copy would expand it.
    type: str
  src:
    description:
      - An image file on the controller, copied to the managed host first (only when the host's
        copy differs). Relative paths are looked up as C(copy) does (the role's or play's
        C(files/)).
    type: path
  boards:
    description:
      - C(all), a board index (0 to 3, as the window numbers its buttons), or a list of them.
    type: raw
    default: all
  state:
    description:
      - C(written) writes the image where it differs; C(verified) only compares.
    type: str
    choices: [written, verified]
    default: written
  format:
    description:
      - The image's format. Without it the tool decides (a raw file).
    type: str
    choices: [raw, ihex, srec]
  offset:
    description:
      - Where a raw image starts on the chip (decimal, or hexadecimal with C(0x)).
    type: str
  any_model:
    description:
      - Write an image whose file name names another board model.
    type: bool
    default: false
  backup:
    description:
      - Back up each chip before it is erased or programmed.
    type: bool
    default: true
  timeout:
    description:
      - Seconds after which a board's worker that has gone silent is ended (C(--timeout)).
    type: float
  size:
    description:
      - The chip's size, for a chip the tool does not know (C(512K)).
    type: str
  log:
    description:
      - A file on the managed host to which the tool appends one JSON line per board and run.
        Check mode appends nothing. The name is taken as it is, a leading C(~) aside.
    type: str
  station:
    description:
      - The station's name, recorded in the report and the log (C(--station)).
    type: str
  cli:
    description:
      - The qvflash-cli program, a name looked up on C(PATH) or a path.
    type: str
    default: qvflash-cli
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - Environment variables for the tool and its driver (such as C(XDG_STATE_HOME) or a driver's
    own) are set with the task's or play's C(environment).
seealso:
  - module: qvflash.station.boards
  - module: qvflash.station.restore
"""

EXAMPLES = r"""
- name: The new logic on every board of every station
  qvflash.station.flash:
    src: logic.QVGR0220B
    image: /var/lib/qvflash/logic.QVGR0220B
    log: /var/log/qvflash.jsonl

- name: Boards 0 and 2 only, an Intel HEX image already on the host
  qvflash.station.flash:
    image: /srv/images/logic.hex
    format: ihex
    boards: [0, 2]

- name: Check that every board still holds it
  qvflash.station.flash:
    image: /var/lib/qvflash/logic.QVGR0220B
    state: verified
"""

RETURN = r"""
boards:
  description: One result per board, in board order, failed boards included.
  returned: when the tool ran
  type: list
  elements: dict
  contains:
    index:
      description: The board's index.
      type: int
    label:
      description: The board's label, such as GRB2A.
      type: str
    chip:
      description: The chip (C(id), C(known), C(name), C(size), C(sector_size)), or null for a
        board that never opened.
      type: dict
    result:
      description: C(ok) or C(failed).
      type: str
    exit_status:
      description: The board's exit status (0 success, 1 the board said no, 3 board or driver,
        4 file).
      type: int
    status_message:
      description: The exit status in words.
      type: str
    changed:
      description: Whether the board was erased or programmed (in check mode, would be).
      type: bool
    error:
      description: What went wrong on that board.
      type: str
    backup:
      description: The backup made before the board was changed (path, size, sha256), or null.
      type: dict
    plan:
      description: The write's plan (erased sectors, bytes to program).
      type: dict
  sample:
    - index: 0
      label: GRB2A
      chip: {id: BFB7, known: true, name: SST39SF040, size: 524288, sector_size: 4096}
      result: ok
      exit_status: 0
      status_message: success
      changed: true
report:
  description: The tool's JSON report, whole.
  returned: when the tool printed one
  type: dict
exit_status:
  description: The tool's exit status (the highest of any board).
  returned: when the tool ran
  type: int
image:
  description: The image's path on the managed host.
  returned: always
  type: str
"""

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qvflash.station.plugins.module_utils import qvflash


def read_boards(cli, module, indexes, folder, size):
    """Every named board's contents and sector size, read by the tool itself."""
    maps = {}
    for index in indexes:
        path = os.path.join(folder, "board%d.bin" % index)
        args = ["--json", "read", "-b", str(index), "-o", path, "--force"]
        if size:
            args += ["--size", str(size)]
        rc, report, out, err = cli.run(args)
        if rc != 0 or report is None:
            module.fail_json(
                msg="diff mode: board %d cannot be read: %s%s"
                % (index, qvflash.status_message(rc), (": " + report["error"]) if report and report.get("error") else ""),
                exit_status=rc,
                stderr=err,
            )
        chip = report.get("chip") or {}
        with open(path, "rb") as handle:
            maps[index] = (handle.read(), chip.get("sector_size") or 4096)
    return maps


def listed_indexes(cli, module):
    rc, report, out, err = cli.run(["--json", "list"])
    if rc != 0 or report is None:
        module.fail_json(msg="qvflash-cli list failed: %s" % qvflash.status_message(rc), stderr=err)
    return [b["index"] for b in report.get("boards", []) if b.get("usable")]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            image=dict(type="str"),
            src=dict(type="path"),
            boards=dict(type="raw", default="all"),
            state=dict(type="str", default="written", choices=["written", "verified"]),
            format=dict(type="str", choices=["raw", "ihex", "srec"]),
            offset=dict(type="str"),
            any_model=dict(type="bool", default=False),
            backup=dict(type="bool", default=True),
            timeout=dict(type="float"),
            size=dict(type="str"),
            log=dict(type="str"),
            station=dict(type="str"),
            cli=dict(type="str", default="qvflash-cli"),
        ),
        required_one_of=[["image", "src"]],
        supports_check_mode=True,
    )
    params = module.params
    # Names are taken as they are, ~ aside (not Ansible's type path, which expands $NAME).
    for key in ('image', 'log'):
        params[key] = qvflash.host_path(params[key])
    if not params["image"]:
        module.fail_json(msg="image: the image's path on the host is needed (src is copied there)")
    try:
        board_text = qvflash.boards_argument(params["boards"])
    except ValueError as error:
        module.fail_json(msg=str(error))

    cli = qvflash.QvflashCli(module, params["cli"])
    command = "verify" if params["state"] == "verified" else "write"
    cli.require(params, command)
    features = cli.features(command)
    args = qvflash.write_arguments(params, features, check_mode=module.check_mode)

    folder = None
    try:
        if module._diff and command == "write":
            folder = tempfile.mkdtemp(prefix="qvflash-diff-")
            indexes = listed_indexes(cli, module) if board_text == "all" else [int(i) for i in board_text.split(",")]
            before = read_boards(cli, module, indexes, folder, params["size"])

        rc, report, out, err = cli.run(args)
        if report is None:
            module.fail_json(
                msg="qvflash-cli %s printed no report (status %d, %s): %s"
                % (command, rc, qvflash.status_message(rc), err.strip()[-500:]),
                exit_status=rc,
                stderr=err,
                image=params["image"],
            )
        result = qvflash.summarize(report, rc, command=command, check_mode=module.check_mode, stderr=err)
        result["report"] = report
        result["image"] = params["image"]
        warning = qvflash.schema_warning(report)
        if warning:
            module.warn(warning)

        if module._diff and command == "write" and not result["failed"]:
            diff = []
            if module.check_mode:
                # The dry run touched nothing: the after side is what the write would leave.
                plans = dict((b["index"], b.get("plan") or {}) for b in result["boards"])
                image = None
                if qvflash.image_is_raw(params, features):
                    with open(params["image"], "rb") as handle:
                        image = handle.read()
                offset = qvflash.parse_address(params["offset"] or 0)
                for index in sorted(before):
                    contents, sector = before[index]
                    entry = qvflash.sector_diff(contents, contents, sector, "board %d" % index)
                    if image is not None:
                        entry["after"] = qvflash.sector_lines(qvflash.overlay(contents, image, offset), sector)
                    else:
                        entry["after"] = qvflash.planned_sector_lines(contents, sector, plans.get(index, {}))
                    diff.append(entry)
            else:
                after = read_boards(cli, module, sorted(before), folder, params["size"])
                for index in sorted(before):
                    contents, sector = before[index]
                    diff.append(qvflash.sector_diff(contents, after[index][0], sector, "board %d" % index))
            result["diff"] = diff
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)

    if result["failed"]:
        result["stderr"] = err
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
