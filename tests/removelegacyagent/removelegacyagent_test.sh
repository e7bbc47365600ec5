#!/usr/bin/env bash
# removelegacyagent_test.sh TEST_PROGRAM
# Signs a copy of the Pellix stand-in with a throw-away certificate, leaves an
# unsigned copy beside it, places a symbolic link to an outside folder inside
# the Morvath v1 data folder of the first fixture (Wine shows a Unix link as
# a reparse point; it cannot make one itself), and runs TEST_PROGRAM under
# Wine on those files.
set -euo pipefail
program="$1"
dir="$MORVATH_TEST_TMPDIR"
rm -rf "$dir"/fixtures
mkdir -p "$dir"/fixtures
cd "$dir"/fixtures

. "$MORVATH_SOURCE_DIR/tests/trust/test_signer.sh"
make_test_signer
cp "$MORVATH_TESTDOUBLES_DIR/pellix_standin.exe" unsigned.exe
sign_copy unsigned.exe signed.exe

mkdir -p outside v1/ProgramData/Talvern/Qarn-Windows/Launch/Logs
echo "not the agent's" >outside/keep.txt
ln -s "$dir/fixtures/outside" v1/ProgramData/Talvern/Qarn-Windows/Launch/Logs/linked

MORVATH_RLA_FIXTURES="$(morvath_winpath "$dir/fixtures")" \
MORVATH_RLA_DOUBLES="$(morvath_winpath "$MORVATH_TESTDOUBLES_DIR")" \
  WINEDEBUG=-all wine "$program"
test -f "$dir/fixtures/outside/keep.txt" || { echo "the file behind the link was removed" >&2; exit 1; }
