#!/usr/bin/env bash
# A metadata service whose answers come too late: the first two token
# requests are answered only after a minute, and the user data as late: far
# beyond the client's 5 s limit, the boot must still find the service and
# reach the ready message in bounded time, failing only the user-data stage.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
server_args+=(--stall-tokens 2 --stall-user-data 60)

seconds_between() {  # the first console lines holding $1 and $2: seconds apart
  python3 -c '
import datetime, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
def at(text):
    line = next(l for l in lines if text in l)
    return datetime.datetime.strptime(line[:20], "%Y/%m/%d %H:%M:%SZ")
print(int((at(sys.argv[3]) - at(sys.argv[2])).total_seconds()))' "$console" "$1" "$2" 2>/dev/null
}

boot_set_up
boot_run
check_completes_whatever_the_metadata
# Two token requests cut at 5 s each, a 2 s pause after each: the wait
# ends long before the stalled answers would come (60 s).
waited="$(seconds_between "Message: Waiting for access to metadata..." "Message: Meta-data is now available.")"
check "the metadata wait outlasted two stalled requests and no more (${waited:-?} s)" \
  bash -c '[ "$0" -ge 10 ] && [ "$0" -le 40 ]' "${waited:-0}"
check "three token requests before the first read ($(tr '\n' '|' <"$work/imds-requests"))" \
  [ "$(sed '/^GET/,$d' "$work/imds-requests" | grep -c '^PUT /latest/api/token$')" = 3 ]
# The line before the format is the last of the preReady stage's.
before="$(grep -B1 -F "User data format:" "$console" | head -n1 | cut -c23-)"
fetched="$(seconds_between "$before" "User data format: metadata_error")"
check "the stalled user data was given up after about 5 s (${fetched:-?} s)" \
  bash -c '[ "$0" -ge 4 ] && [ "$0" -le 30 ]' "${fetched:-0}"
check "the log says the user-data stage fails" log_has "Failing user data stage and running remaining stages"
check "event 7003 for the failed stage" grep -qx "7003 error Stage:postReadyUserData has status failed" "$events"
check "postReadyUserData is failed (got: $(status_of postReadyUserData))" has_status postReadyUserData failed
check "postReady succeeded (got: $(status_of postReady))" has_status postReady success
check "the user data's file was not written" [ ! -e "$written_unix" ]
boot_end
