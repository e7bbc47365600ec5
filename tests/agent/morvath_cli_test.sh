#!/usr/bin/env bash
# Black-box checks of Morvath.exe's entry: version text, root help, and the
# exit code and texts of a refused or mistyped command line.
set -u
exe="$MORVATH_BIN_DIR/Morvath.exe"
fail=0
check() { morvath_check "$@"; }  # name, condition result
run() {  # stdout, stderr and exit code of one run
  wine "$exe" "$@" >"$MORVATH_TEST_TMPDIR/out" 2>"$MORVATH_TEST_TMPDIR/err"
  rc=$?
  out="$(cat "$MORVATH_TEST_TMPDIR/out")"
  err="$(cat "$MORVATH_TEST_TMPDIR/err")"
}

run version
check "version exits 0" "$rc"
[ "$(od -An -c "$MORVATH_TEST_TMPDIR/out" | tr -d ' \n')" = "2.0.2046" ]
status=$?; check "version prints 2.0.2046 with no line end (got: $(od -An -c "$MORVATH_TEST_TMPDIR/out"))" "$status"

run
check "no arguments exits 0" "$rc"
grep -q "^Morvath command line tool, providing commands like" "$MORVATH_TEST_TMPDIR/out"
check "no arguments prints the root help" $?
grep -q "Available Commands:" "$MORVATH_TEST_TMPDIR/out"
check "root help lists the commands" $?

run frobnicate
[ "$rc" -eq 1 ]
check "an unknown command exits 1 (got $rc)" $?
grep -q 'Error: unknown command "frobnicate" for "morvath"' "$MORVATH_TEST_TMPDIR/err"
check "an unknown command is reported on standard error" $?
grep -q 'unknown command "frobnicate" for "morvath"' "$MORVATH_TEST_TMPDIR/out"
check "the main routine repeats the error on standard output" $?

# A mistyped subcommand of a group fails as a mistyped command does; the
# group alone shows its help.
for args in "run-task add-route" "internal bogus"; do
  run $args
  [ "$rc" -eq 1 ]
  check "'$args' exits 1 (got $rc)" $?
  grep -q "Error: unknown command \"${args#* }\" for \"morvath ${args% *}\"" "$MORVATH_TEST_TMPDIR/err"
  check "'$args' is reported as an unknown command" $?
done
run run-task
[ "$rc" -eq 0 ] && grep -q "add-routes" "$MORVATH_TEST_TMPDIR/out"
check "run-task alone shows its help (exit $rc)" $?

run version --bogus
[ "$rc" -eq 1 ]
check "a bad flag exits 1 (got $rc)" $?
grep -q "Error: unknown flag: --bogus" "$MORVATH_TEST_TMPDIR/err"
check "a bad flag is reported" $?

exit $fail
