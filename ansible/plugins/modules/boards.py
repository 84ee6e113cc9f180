#!/usr/bin/python
# The Qv boards of a station, as qvflash-cli list --json sees them, as facts.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: boards
short_description: The Qv boards of a host as facts
version_added: "1.1.0"
description:
  - Runs C(qvflash-cli list --json) on the managed host and sets the fact C(qvflash_boards),
    every board the driver reports, with its index, label, model and chip.
  - Also sets C(qvflash_usable_boards), the indexes of the boards the tool can work, and
    C(qvflash_cli), the tool's path and version.
  - A host without qvflash-cli, or whose driver cannot be loaded, fails with a message that
    names what is missing.
author:
  - Qv flash writer developers
options:
  cli:
    description:
      - The qvflash-cli program, a name looked up on C(PATH) or a path.
    type: str
    default: qvflash-cli
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
"""

EXAMPLES = r"""
- name: Which boards has each station
  qvflash.station.boards:

- name: Say so
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }}: {{ qvflash_boards | map(attribute='label') | list }}"
"""

RETURN = r"""
ansible_facts:
  description: The boards as facts.
  returned: success
  type: complex
  contains:
    qvflash_boards:
      description: Every board the driver reports, in driver order, as C(list --json) gives them
        (C(index), C(position), C(type), C(usable), C(label), C(model), C(chip)).
      type: list
      elements: dict
      sample:
        - {position: 0, type: 4, index: 0, usable: true, label: GRB2A, model: QVGR0220B,
           chip: {id: BFB7, known: true, name: SST39SF040, size: 524288}}
    qvflash_usable_boards:
      description: The indexes of the boards the tool can work.
      type: list
      elements: int
    qvflash_cli:
      description: The tool's C(path) and C(version).
      type: dict
report:
  description: The tool's JSON report, whole.
  returned: when the tool printed one
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qvflash.station.plugins.module_utils import qvflash


def main():
    module = AnsibleModule(
        argument_spec=dict(cli=dict(type="str", default="qvflash-cli")),
        supports_check_mode=True,
    )
    cli = qvflash.QvflashCli(module, module.params["cli"])
    rc, out, err = module.run_command([cli.path, "--version"])
    version = out.strip() if rc == 0 else None
    rc, report, out, err = cli.run(["--json", "list"])
    if report is None or rc != 0:
        error = report.get("error") if report else err.strip()[-500:]
        module.fail_json(
            msg="qvflash-cli list failed with status %d, %s: %s"
            % (rc, qvflash.status_message(rc), error),
            exit_status=rc,
            report=report,
            stderr=err,
        )
    warning = qvflash.schema_warning(report)
    if warning:
        module.warn(warning)
    boards = report.get("boards", [])
    module.exit_json(
        changed=False,
        ansible_facts={
            "qvflash_boards": boards,
            "qvflash_usable_boards": [b["index"] for b in boards if b.get("usable")],
            "qvflash_cli": {"path": cli.path, "version": version},
        },
        report=report,
    )


if __name__ == "__main__":
    main()
