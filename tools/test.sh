#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
# Usage: tools/test.sh [preset]   (default or sanitize)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}

"$here/tools/setup.sh" "$preset"
cmake --build --preset "$preset"
cd "$here"
ctest --preset "$preset"
