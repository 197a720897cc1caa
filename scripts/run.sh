#!/usr/bin/env bash
# Sets the machine up if needed, builds, and runs the sample host on its
# built-in sample. Extra arguments go to the host.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" release
exec "$here/build/release/tools/oru-host" "$@"
