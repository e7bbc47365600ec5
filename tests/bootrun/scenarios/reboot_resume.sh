#!/usr/bin/env bash
# A script asks for a restart (3010): the first run asks for it and leaves
# the script's task "running"; the next run, the restarted machine, resumes
# and completes without a second restart.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
config_text="$restart_config_text"

boot_set_up
boot_run
check "the first run exits 0 (got $rc)" [ "$rc" -eq 0 ]
# The restart program is started detached: it may still be starting.
for _ in $(seq 100); do [ -s "$standins/shutdown.calls" ] && break; sleep 0.1; done
check "the restart was asked for with -r -t 0 (calls: $(tr '\t\n' ' |' <"$standins/shutdown.calls" 2>/dev/null))" \
  grep -qx -e $'-r\t-t\t0' "$standins/shutdown.calls"
check "state.json is whole JSON" json_ok "$state/state.json"
check "the script's task is \"running\"" python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
tasks = [t for s in doc["state"] for t in s["tasks"] if t["id"] == "postReady-executeScript-0"]
sys.exit(0 if tasks and tasks[0]["status"] == "running" else 1)' "$state/state.json"
check "no ready message is lost: it was written once" [ "$(grep -c 'Windows is Ready to use' "$console")" = 1 ]
: >"$standins/shutdown.calls"

run_agent
check "the second run exits 0 (got $rc)" [ "$rc" -eq 0 ]
check "the second run detects the restart" grep -q "Detected Morvath coming back from reboot." "$data/log/agent.log"
check "the second run re-runs network" [ "$(grep -c 'Task:network-addRoutes-0 has status success' "$events")" = 2 ]
check "the script ran twice in all" [ "$(grep -c . "$marker_unix" 2>/dev/null)" = 2 ]
check "state.json is gone" [ ! -e "$state/state.json" ]
check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
check "the script's task has rebootCount 1" python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
tasks = [t for s in doc["state"] for t in s["tasks"] if t["id"] == "postReady-executeScript-0"]
sys.exit(0 if tasks and tasks[0]["rebootCount"] == 1 else 1)' "$state/previous-state.json"
check "no second restart" [ ! -s "$standins/shutdown.calls" ]
boot_end
