#!/usr/bin/env bash
# One whole boot of the agent under Wine, to watch: sets the machine up if
# needed (scripts/setup.sh), builds the programs and the boot harness
# (scripts/build.sh), then runs the harness's `run` once in a throw-away copy
# of the project's Wine prefix and a network namespace of its own, printing
# the serial console as it comes, then previous-state.json and the events.
# Needs root for the namespace. See README "Try a boot".
#
#   --config FILE     the agent-config.yml of the boot (default: a batch script
#                     in postReady)
#   --user-data FILE  the user data the metadata service hands out (default:
#                     YAML with a writeFile)
#   --keep DIR        keep the booted prefix in DIR (new or empty), with the
#                     programs installed, to read after the boot
#
# Without --config and --user-data the boot is checked as the fresh_boot
# scenario; with either, it is shown and its exit code is the agent's.
#
# Relative paths are the caller's: the arguments are read before the script
# moves to the checkout.
set -euo pipefail
root="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

usage() { echo "usage: scripts/boot.sh [--config FILE] [--user-data FILE] [--keep DIR]"; }
refuse() {  # message: a wrong argument ends with the usage and exit code 2
  echo "scripts/boot.sh: $*" >&2
  usage >&2
  exit 2
}
readable() {  # option, file
  [ -f "$2" ] && [ -r "$2" ] || refuse "$1: cannot read the file '$2'"
  readlink -f "$2"
}

config="" user_data="" keep=""
while [ $# -gt 0 ]; do
  option="$1" value=""
  case "$option" in
    -h | --help) usage; exit 0 ;;
    --config=* | --user-data=* | --keep=*) value="${option#*=}"; option="${option%%=*}"; shift ;;
    --config | --user-data | --keep)
      [ $# -ge 2 ] || refuse "$option needs a value"
      value="$2"
      shift 2 ;;
    *) refuse "unknown argument '$option'" ;;
  esac
  [ -n "$value" ] || refuse "$option needs a value"
  case "$option" in
    --config) config="$(readable "$option" "$value")" ;;
    --user-data) user_data="$(readable "$option" "$value")" ;;
    --keep)
      if [ -e "$value" ] && { [ ! -d "$value" ] || [ -n "$(ls -A "$value")" ]; }; then
        refuse "--keep: '$value' exists and is not an empty folder"
      fi
      keep="$(readlink -m "$value")" ;;
  esac
done

cd "$root"
if [ "$(id -u)" != 0 ]; then
  echo "scripts/boot.sh needs root: the boot runs in a network namespace of its own" >&2
  exit 1
fi
bash scripts/setup.sh || { echo "scripts/boot.sh: the set-up (scripts/setup.sh) failed" >&2; exit 1; }
if [ "${MORVATH_BOOT_NO_BUILD:-}" != 1 ]; then
  bash scripts/build.sh || { echo "scripts/boot.sh: the build (scripts/build.sh) failed" >&2; exit 1; }
fi
. scripts/env.sh
build="$root/build/windows"
export MORVATH_BUILD_DIR="$build" MORVATH_BIN_DIR="$build/bin" MORVATH_TESTDOUBLES_DIR="$build/testdoubles"
export MORVATH_BOOT_CONFIG="$config" MORVATH_BOOT_USER_DATA="$user_data" MORVATH_BOOT_KEEP="$keep"
exec cmake/script-test.sh tests/bootrun/scenarios/fresh_boot.sh --show
