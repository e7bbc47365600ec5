#!/usr/bin/env bash
# The first boot of a new machine: the configuration's batch script in
# postReady and the user data's writeFile (YAML 1.1) each run once, and the
# run completes. scripts/boot.sh shows this boot (--show), with a
# configuration and user data of the user's own where given.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"

boot_set_up
boot_run
if boot_checked; then
  check_completed_boot
fi
boot_end
