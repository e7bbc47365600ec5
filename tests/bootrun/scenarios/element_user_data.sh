#!/usr/bin/env bash
# User data in the element form: its batch script runs as the system account,
# once, before the configuration's postReady script.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
# The fake server's own default: the element form, with text around the
# elements and bytes of no text after them; its batch script runs before
# the configuration's postReady script, marks the same file and ends.
user_data=""

boot_set_up
boot_run
check_completes_whatever_the_metadata
check "the console shows the user-data format" console_has "User data format: xml"
check "the log shows the fall-back to the element form" log_has "Parsing failed, fall back to XML format."
check "the script is to run as the system account" log_has "Run as user is set to: 'localSystem'."
check "both scripts ran as the system account" [ "$(grep -c 'Info: Run as: localSystem' "$data/log/agent.log")" = 2 ]
check "the user-data script ran first ($(tr '\r\n' ' |' <"$marker_unix" 2>/dev/null))" \
  [ "$(sed -n '1s/\r$//p' "$marker_unix" 2>/dev/null)" = userdata ]
check "the user-data script ran once" [ "$(grep -c '^userdata' "$marker_unix" 2>/dev/null)" = 1 ]
check "the user-data script's task succeeded (got: $(status_of postReadyUserData-executeScript-0))" has_status postReadyUserData-executeScript-0 success
check "its event was written" grep -qx "7050 info Task:postReadyUserData-executeScript-0 has status success" "$events"
check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
boot_end
