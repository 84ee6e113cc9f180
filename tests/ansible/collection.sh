#!/usr/bin/env bash
# The collection as a user gets it: built into a tarball, installed from it with
# ansible-galaxy, and every module's documentation rendered by ansible-doc.
# Usage: collection.sh COLLECTION_SOURCE WORK_DIR   (WORK_DIR/installed is kept for the play)
set -euo pipefail
source=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
export ANSIBLE_HOME="$work/ansible-home" ANSIBLE_LOCAL_TEMP="$work/tmp" ANSIBLE_NOCOLOR=1

ansible-galaxy collection build "$source" --output-path "$work"
tarball=$(ls "$work"/qvflash-station-*.tar.gz)
# The tests and any stray caches stay out of what users install.
if tar tzf "$tarball" | grep -E '(^|/)(tests|__pycache__|\.pytest_cache)/'; then
  echo "collection: the tarball holds files that are no part of the collection" >&2
  exit 1
fi
ansible-galaxy collection install "$tarball" -p "$work/installed" 2>&1 | grep -v 'not part of the configured'
export ANSIBLE_COLLECTIONS_PATH="$work/installed"
for module in flash boards restore; do
  doc=$(ansible-doc "qvflash.station.$module")
  grep -q "^> QVFLASH.STATION.${module^^} " <<<"$doc" || {
    echo "collection: ansible-doc qvflash.station.$module did not render:" >&2
    echo "$doc" >&2
    exit 1
  }
done
# The flash module's page names its options and what it returns.
ansible-doc qvflash.station.flash | grep -qE '^- (image|src|boards|format|offset|any_model|backup|timeout)$'
ansible-doc qvflash.station.flash | grep -q 'RETURN VALUES'
echo "collection: built, installed and documented"
