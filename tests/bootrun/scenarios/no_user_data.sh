#!/usr/bin/env bash
# The instance has no user data (404): the boot says so and completes.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
server_args+=(--user-data-status 404)

boot_set_up
boot_run
check_completes_whatever_the_metadata
check "the console shows the user-data format" console_has "User data format: no_user_data"
check "the log says none was provided" log_has "User data was not provided. Skip running user data."
check "the user data's file was not written" [ ! -e "$written_unix" ]
check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
boot_end
