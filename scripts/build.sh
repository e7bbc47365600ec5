#!/usr/bin/env bash
# Sets the machine up if needed and builds the Windows programs
# (build/windows/bin/*.exe).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
. scripts/env.sh

cmake --preset windows
cmake --build --preset windows

agent="build/windows/bin/Morvath.exe"
if [ -f "$agent" ]; then
  trap morvath_wineserver_release EXIT
  morvath_with_wine wine "$agent" version
fi
