#!/usr/bin/env bash
# The main command: builds the programs of the windows preset and runs one
# whole boot (a configuration with a batch script in postReady and YAML user
# data with a writeFile) in a throw-away Wine prefix and network namespace,
# printing the serial console as it comes, then the final previous-state.json.
# Needs root for the network namespace. See README "What a boot run does".
set -euo pipefail
root="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
cd "$root"
if [ "$(id -u)" != 0 ]; then
  echo "scripts/boot.sh needs root: the boot runs in a network namespace of its own" >&2
  exit 1
fi
. scripts/env.sh
jobs="${MORVATH_JOBS:-2}"
[ "${MORVATH_BOOT_NO_BUILD:-}" = 1 ] || {
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j"$jobs" --target MorvathHarness Morvath shutdown_standin route_standin \
    w32tm_standin powercfg_standin ps_standin net_standin
}
build="$root/build/windows"
export MORVATH_BUILD_DIR="$build" MORVATH_BIN_DIR="$build/bin" MORVATH_TESTDOUBLES_DIR="$build/testdoubles"
exec cmake/script-test.sh tests/bootrun/boot_run.sh --show
