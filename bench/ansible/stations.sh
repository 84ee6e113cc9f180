#!/usr/bin/env bash
# The Ansible collection's own cost, over real SSH on the loopback: four stations (one sshd
# each, started by ansible/tests/e2e/stations.sh and stopped with it), each board already
# holding the image, so that nothing changes and what is timed is the play, not the flash.
#   - the whole play on three stations, beside the same three `qvflash-cli write` run by a
#     plain ssh loop (one connection after another, as a shell script would);
#   - the whole play on four stations, beside the same play on one.
# Each round times every subject once, in turns; prints "key milliseconds" lines.
# Usage: stations.sh BIN_DIR WORK_DIR [ROUNDS]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$(cd "$1" && pwd)
work=$2
rounds=${3:-5}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

export ANSIBLE_HOME="$work/ansible-home" ANSIBLE_LOCAL_TEMP="$work/tmp" ANSIBLE_NOCOLOR=1
ansible-galaxy collection build "$root/ansible" --output-path "$work" >&2
ansible-galaxy collection install "$work"/qvflash-station-*.tar.gz -p "$work/collections" >/dev/null 2>&1

setup_pid=
stop() {
  if [[ -n "$setup_pid" ]]; then
    kill "$setup_pid" 2>/dev/null || true
    wait "$setup_pid" 2>/dev/null || true
  fi
}
trap stop EXIT
QV_STATIONS_SETUP_ONLY=1 bash "$root/ansible/tests/e2e/stations.sh" "$bin" "$work/collections" \
  "$work/stations" 4 >"$work/setup.txt" 2>"$work/setup.log" &
setup_pid=$!
for _ in $(seq 600); do
  [[ -s "$work/setup.txt" ]] && break
  kill -0 "$setup_pid" 2>/dev/null || { cat "$work/setup.log" >&2; exit 1; }
  sleep 0.1
done
stations=$(head -n1 "$work/setup.txt")
export ANSIBLE_CONFIG="$stations/ansible.cfg"
image=$stations/first.QVGR0220B

cat >"$work/play.yml" <<PLAY
- name: The image on every board, where it is not there yet
  hosts: all
  gather_facts: false
  environment: "{{ qvflash_environment }}"
  tasks:
    - name: Flash
      qvflash.station.flash:
        image: $image
      register: flashed
PLAY
# The reference for what Ansible itself costs a host: the same play with a ping.
cat >"$work/ping.yml" <<PLAY
- name: Ansible alone
  hosts: all
  gather_facts: false
  tasks:
    - name: Ping
      ansible.builtin.ping:
PLAY

# Every board holds the image before the rounds start.
ansible-playbook "$work/play.yml" >"$work/first.log"

now_ms() { date +%s%3N; }
play() {  # hosts [playbook]
  ansible-playbook "$work/${2:-play}.yml" --limit "$1" >"$work/play.log" ||
    { cat "$work/play.log" >&2; exit 1; }
  # Nothing may change: the boards hold the image.
  if grep -E 'changed=[1-9]' "$work/play.log" >&2; then
    echo "bench: a board changed during the rounds" >&2
    exit 1
  fi
}
loop() {  # stations, one plain ssh connection after another
  local n port home
  for n in 1 2 3; do
    home=$stations/station$n
    port=$(grep -m1 '^Port ' "$home/sshd_config" | cut -d' ' -f2)
    ssh -F /dev/null -i "$stations/client_key" -p "$port" -o IdentitiesOnly=yes -o BatchMode=yes \
      -o UserKnownHostsFile="$stations/known_hosts" -o StrictHostKeyChecking=yes "$(id -un)@127.0.0.1" \
      "PATH=$bin:/usr/bin:/bin XDG_STATE_HOME=$home/state VORNIQ_SIM_CONFIG=$home/sim.toml qvflash-cli --json write -b all $image" \
      >"$work/loop.json"
  done
}
for ((r = 0; r < rounds; ++r)); do
  t=$(now_ms); play station1,station2,station3; echo "play3_ms $(($(now_ms) - t))"
  t=$(now_ms); loop; echo "loop3_ms $(($(now_ms) - t))"
  t=$(now_ms); play all; echo "play4_ms $(($(now_ms) - t))"
  t=$(now_ms); play station1; echo "play1_ms $(($(now_ms) - t))"
  t=$(now_ms); play all ping; echo "ping4_ms $(($(now_ms) - t))"
  t=$(now_ms); play station1 ping; echo "ping1_ms $(($(now_ms) - t))"
done
