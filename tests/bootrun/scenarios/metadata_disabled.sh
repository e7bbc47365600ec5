#!/usr/bin/env bash
# The metadata service refuses every token (403: metadata is not enabled for
# the instance): the boot says so, asks for no user data and still completes.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
server_args+=(--refuse-tokens)

boot_set_up
boot_run
check_completes_whatever_the_metadata
line="Message: Metadata is not enabled for this instance."
check "the console shows \"$line\"" console_has "$line"
check "event 400 says so" grep -qxF "400 info $line" "$events"
check "the console shows the user-data format" console_has "User data format: metadata_not_enabled"
check "no user data was asked for" bash -c '! grep -q "user-data" "$0"' "$work/imds-requests"
check "the user data's file was not written" [ ! -e "$written_unix" ]
# Both read the metadata service, which refuses them.
for id in preReady-setHibernation-0 preReady-installGrafoManager-0; do
  check "$id failed (got: $(status_of "$id"))" has_status "$id" failed
done
check "postReadyUserData ran, with nothing to do (got: $(status_of postReadyUserData))" has_status postReadyUserData success
check "postReady succeeded (got: $(status_of postReady))" has_status postReady success
boot_end
