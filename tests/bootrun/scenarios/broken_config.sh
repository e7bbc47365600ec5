#!/usr/bin/env bash
# A configuration that is not YAML: the run stops at once, says why on the
# console and in its log, and runs nothing.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
config_text=$'version: "1.0"\nconfig:\n  - stage: [postReady\n'

boot_set_up
boot_run
check "exit code 1 (got $rc)" [ "$rc" -eq 1 ]
check "the console shows the abort line" \
  console_has "Message: Error Morvath service is stopping. See instance logs for detail"
check "the log names the fault in the file" grep -q 'agent-config.yml: line 4' "$data/log/agent.log"
check "no ready message" bash -c '! grep -qF "Windows is Ready to use" "$0"' "$console"
check "no script ran" [ ! -e "$marker_unix" ]
check "no user data was asked for" bash -c '! grep -q "user-data" "$0"' "$work/imds-requests"
check "no restart was asked for" [ ! -s "$standins/shutdown.calls" ]
boot_end
