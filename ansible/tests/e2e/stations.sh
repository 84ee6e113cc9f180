#!/usr/bin/env bash
# Stations over real SSH on the loopback: one sshd a station, each on its own port, with
# host keys, a client key and a configuration made here; each station with its own state
# folder and emulator boards, set through host variables. ansible-playbook then drives the
# installed collection against them. Every server started here is stopped on the way out.
#
# Usage: stations.sh BIN_DIR COLLECTIONS_DIR WORK_DIR [STATIONS]
#   BIN_DIR          the build's bin/ (qvflash-cli and libvorniq.so)
#   COLLECTIONS_DIR  where qvflash.station is installed (ansible_collections/ inside)
#   WORK_DIR         a scratch folder, emptied first
#   STATIONS         how many stations (default 3)
# With QV_STATIONS_SETUP_ONLY=1 it writes the inventory and WORK_DIR/ansible.cfg, starts
# the servers, prints the folder and waits until it is ended (the benchmark uses it).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(cd "$1" && pwd)
collections=$(cd "$2" && pwd)
work=$3
count=${4:-3}
python=/usr/bin/python3

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

sshd_pids=()
watchdog=
stop_servers() {
  local status=$?
  [[ -n "$watchdog" ]] && kill "$watchdog" 2>/dev/null
  # Ansible's connection masters first, so that no session of a server outlives it.
  for socket in "$work"/cp/*; do
    [[ -S "$socket" ]] && ssh -o ControlPath="$socket" -O exit dummy >/dev/null 2>&1 || true
  done
  for pid in "${sshd_pids[@]}"; do
    # The listener, then any session it forked that is still there.
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${sshd_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  exit $status
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

sshd=$(command -v sshd || echo /usr/sbin/sshd)
[[ -x "$sshd" ]] || { echo "stations: sshd is missing (Debian package openssh-server)" >&2; exit 1; }
sftp=/usr/lib/openssh/sftp-server
# Run as root, sshd needs its privilege-separation folder, which only the system's own
# service creates at boot; a fresh CI machine may not have it.
if [[ $(id -u) -eq 0 && ! -d /run/sshd ]]; then
  mkdir -p -m 0755 /run/sshd
fi

user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -C qvflash-test -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
mkdir -p "$work/cp" "$work/remote-tmp" "$work/local-tmp" "$work/fetched"
: >"$work/known_hosts"

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Two images that differ at 0x40: the first has the byte 0x00 there, the second 0xFF, so a
# bit stuck at 0 in that cell takes the first and fails the second.
"$python" - "$work" <<'EOF'
import random, sys
rng = random.Random(22)
first = bytearray(rng.randrange(256) for _ in range(16384))
first[0x40] = 0x00
second = bytearray(first)
second[0x40] = 0xFF
second[0x2000:0x2100] = bytes(rng.randrange(256) for _ in range(0x100))
open(sys.argv[1] + "/first.QVGR0220B", "wb").write(first)
open(sys.argv[1] + "/second.QVGR0220B", "wb").write(second)
EOF

inventory="$work/inventory.yml"
cat >"$inventory" <<EOF
all:
  vars:
    ansible_host: 127.0.0.1
    ansible_user: $user
    ansible_ssh_private_key_file: $work/client_key
    ansible_ssh_common_args: >-
      -F /dev/null -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes
      -o IdentitiesOnly=yes -o BatchMode=yes
    ansible_python_interpreter: $python
    work: $work
  hosts:
EOF

for ((n = 1; n <= count; ++n)); do
  station="station$n"
  home="$work/$station"
  mkdir -p "$home/state"
  ssh-keygen -q -t ed25519 -N '' -f "$home/host_key"
  port=$(free_port)
  cat >"$home/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $home/host_key
PidFile $home/sshd.pid
AuthorizedKeysFile $work/authorized_keys
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
X11Forwarding no
Subsystem sftp $sftp
EOF
  # The last station's board has a bit stuck at 0 in the cell where the images differ.
  fault=""
  if ((n == count)); then
    fault=$'[board.faults]\nstuck_at_0 = [{ address = 0x40, mask = 0x01 }]'
  fi
  cat >"$home/sim.toml" <<EOF
[[board]]
type = 4
file = "board0.bin"
$fault
EOF
  "$sshd" -D -e -f "$home/sshd_config" 2>"$home/sshd.log" &
  sshd_pids+=($!)
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$home/host_key.pub")" >>"$work/known_hosts"
  cat >>"$inventory" <<EOF
    $station:
      ansible_port: $port
      station_home: $home
      qvflash_environment:
        PATH: $bin:/usr/bin:/bin
        XDG_STATE_HOME: $home/state
        VORNIQ_SIM_CONFIG: $home/sim.toml
EOF
done

# Should this script be killed outright (a test time-out), its trap does not run: the
# servers then go with it all the same.
(
  trap '' TERM
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  kill "${sshd_pids[@]}" 2>/dev/null
) &
watchdog=$!

# Each server answers before the play starts, or the test says which did not.
for ((n = 1; n <= count; ++n)); do
  port=$(grep -m1 '^Port ' "$work/station$n/sshd_config" | cut -d' ' -f2)
  for _ in $(seq 100); do
    if ssh -i "$work/client_key" -p "$port" -o UserKnownHostsFile="$work/known_hosts" \
      -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes -F /dev/null \
      "$user@127.0.0.1" true 2>/dev/null; then
      continue 2
    fi
    sleep 0.1
  done
  echo "stations: the sshd of station$n (port $port) does not answer:" >&2
  cat "$work/station$n/sshd.log" >&2
  exit 1
done

# Everything Ansible keeps or reads stays in the scratch folder; connections are shared
# within a play (ControlPersist, sockets here) and modules are piped, as a farm would run.
cat >"$work/ansible.cfg" <<EOF
[defaults]
inventory = $inventory
collections_path = $collections
local_tmp = $work/local-tmp
remote_tmp = $work/remote-tmp
forks = 10
nocolor = true
retry_files_enabled = false

[ssh_connection]
pipelining = true
control_path_dir = $work/cp
EOF
export ANSIBLE_CONFIG="$work/ansible.cfg"
export ANSIBLE_HOME="$work/ansible-home"

if [[ "${QV_STATIONS_SETUP_ONLY:-}" == 1 ]]; then
  echo "$work"
  # Until the caller ends this script; the trap then stops the servers.
  while :; do sleep 1; done
fi

cli="$bin/qvflash-cli"
has_restore=false
"$cli" --help | grep -qE '^\s+restore\s' && has_restore=true

echo "== the play: facts, flash, flash again, check mode, verify, restore"
ansible-playbook "$here/stations.yml" -e "has_restore=$has_restore" -e "cli_dir=$bin" \
  | tee "$work/play1.log"

echo "== the second image: the station with the stuck bit fails, the others succeed"
set +e
ansible-playbook "$here/second.yml" | tee "$work/play2.log"
status=${PIPESTATUS[0]}
set -e
if ((status != 2)); then
  echo "stations: the second play ended with status $status, not 2 (a host failed)" >&2
  exit 1
fi
last="station$count"
"$python" - "$work/play2.log" "$count" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
count = int(sys.argv[2])
recap = dict(re.findall(r"^(station\d+)\s+:\s+(.*)$", text.split("PLAY RECAP")[-1], re.M))
assert len(recap) == count, recap
for n in range(1, count + 1):
    line = recap["station%d" % n]
    counts = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", line))
    if n == count:
        assert counts["failed"] == 1 and counts["changed"] == 0, line
    else:
        assert counts["failed"] == 0 and counts["changed"] == 1, line
fatal = re.search(r"^fatal: \[station%d\]: FAILED! => (.*)$" % count, text, re.M)
assert fatal, "no failure shown for the stuck station"
assert "board 0: status 1, the board said no" in fatal.group(1), fatal.group(1)
assert "at 0x00040" in fatal.group(1), fatal.group(1)
print("recap:", recap)
EOF

echo "== the logs of every station, fetched and read"
ansible-playbook "$here/collect.yml" | tee "$work/play3.log"
"$python" - "$work/fetched" "$count" <<'EOF'
import json, os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for n in range(1, count + 1):
    path = os.path.join(folder, "station%d" % n, "qvflash.jsonl")
    lines = [json.loads(line) for line in open(path)]
    writes = [line for line in lines if line["command"] == "write"]
    # The first write changed, the second found it, the second image; check mode logs
    # nothing (its write and its restore).
    assert len(writes) == 3, (path, [(l["command"], l["result"]) for l in lines])
    assert not any(line.get("dry_run") or line["command"] == "restore" for line in lines), path
    assert all(line["chip"]["id"] == "BFB7" for line in lines), path
    assert writes[0]["result"] == "ok" and writes[0]["backup"] is not None, writes[0]
    # A write programs in a step of its own ("write", sector by sector) or after one chip
    # erase ("program"); the second write of the same image does neither.
    assert any(s["name"] in ("program", "write") and s.get("programmed") for s in writes[0]["steps"]), writes[0]
    assert writes[1]["result"] == "ok" and not any(s["name"] in ("program", "write") for s in writes[1]["steps"])
    last = writes[-1]
    assert last["station"] == "station%d" % n, last
    if n == count:
        assert last["result"] == "failed" and last["exit_status"] == 1, last
    else:
        assert last["result"] == "ok" and last["exit_status"] == 0, last
    assert any(line["command"] == "verify" and line["result"] == "ok" for line in lines), path
print("logs of %d stations read" % count)
EOF
echo "stations: all checks passed"
