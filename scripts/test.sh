#!/usr/bin/env bash
# Sets the machine up if needed, builds with the given preset (default:
# release) and runs the whole test suite with ctest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-release}"
"$here/scripts/setup.sh" "$preset"
cd "$here"
ctest --preset "$preset"
