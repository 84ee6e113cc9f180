#!/usr/bin/python
# Puts a backup back onto a Qv board through qvflash-cli restore.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: restore
short_description: Put a backup back onto a Qv board
version_added: "1.1.0"
description:
  - Runs C(qvflash-cli restore) on the managed host. The board's newest backup, or the one
    named by C(backup), is written back onto the board, changing only what differs.
  - C(changed) when the board was erased or programmed; a board that already holds the backup
    is left alone.
  - Needs a qvflash-cli with the C(restore) command; an older one fails the task with a message
    that says so, before the board is touched.
author:
  - Qv flash writer developers
options:
  board:
    description:
      - The board's index (0 to 3).
    type: int
    required: true
  backup:
    description:
      - A backup file on the managed host, or a backup's SHA-256 (as the reports give it).
        Without it, the board's newest backup.
    type: str
  timeout:
    description:
      - Seconds after which a silent worker is ended (C(--timeout)).
    type: float
  log:
    description:
      - A file on the managed host to which the tool appends one JSON line for the run.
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
    details: The tool's C(restore --dry-run) says what would change, and changes nothing (no log
      line, no state folder).
  diff_mode:
    support: none
seealso:
  - module: qvflash.station.flash
"""

EXAMPLES = r"""
- name: Board 0 back as it was before the last write
  qvflash.station.restore:
    board: 0

- name: A backup named by its digest, taken from an earlier flash result
  qvflash.station.restore:
    board: 1
    backup: "{{ flashed.boards[1].backup.sha256 }}"
"""

RETURN = r"""
boards:
  description: The board's result, as the flash module returns it (a list of one).
  returned: when the tool ran
  type: list
  elements: dict
report:
  description: The tool's JSON report, whole.
  returned: when the tool printed one
  type: dict
exit_status:
  description: The tool's exit status.
  returned: when the tool ran
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qvflash.station.plugins.module_utils import qvflash


def main():
    module = AnsibleModule(
        argument_spec=dict(
            board=dict(type="int", required=True),
            backup=dict(type="str"),
            timeout=dict(type="float"),
            log=dict(type="str"),
            station=dict(type="str"),
            cli=dict(type="str", default="qvflash-cli"),
        ),
        supports_check_mode=True,
    )
    params = module.params
    # Names are taken as they are, ~ aside (not Ansible's type path, which expands $NAME).
    for key in ('log',):
        params[key] = qvflash.host_path(params[key])
    try:
        qvflash.boards_argument(params["board"])
    except ValueError as error:
        module.fail_json(msg=str(error).replace("boards:", "board:"))
    cli = qvflash.QvflashCli(module, params["cli"])
    cli.require(params, "restore")
    features = cli.features("restore")
    if module.check_mode and "--dry-run" not in features:
        module.exit_json(
            changed=False,
            skipped=True,
            msg="qvflash-cli on this host cannot say what a restore would change (no restore --dry-run)",
        )
    rc, report, out, err = cli.run(qvflash.restore_arguments(params, features, module.check_mode))
    if report is None:
        module.fail_json(
            msg="qvflash-cli restore printed no report (status %d, %s): %s"
            % (rc, qvflash.status_message(rc), err.strip()[-500:]),
            exit_status=rc,
            stderr=err,
        )
    result = qvflash.summarize(report, rc, command="restore", check_mode=module.check_mode, stderr=err)
    result["report"] = report
    warning = qvflash.schema_warning(report)
    if warning:
        module.warn(warning)
    if result["failed"]:
        result["stderr"] = err
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
