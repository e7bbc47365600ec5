#!/usr/bin/env bash
# The YAML user data in a ZIP archive: it is expanded and runs.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
zip_user_data=1

boot_set_up
boot_run
check_completes_whatever_the_metadata
for line in "Detected zipped user data." "Successfully unzipped user data."; do
  check "the log shows \"$line\"" log_has "$line"
done
check "the console shows the archived YAML's format" console_has "User data format: yaml_1.1"
check "the user data's file was written" [ "$(text_of "$written_unix")" = "$file_secret" ]
check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
boot_end
