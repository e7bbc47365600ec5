#!/usr/bin/env bash
# scripts/build.sh builds what a user runs and no tests: the three programs
# and the boot harness, with MORVATH_JOBS compile jobs, then shows the
# version. Its cmake and wine are recording stand-ins here; the targets it
# names are checked against the programs the sources declare and against the
# build's own targets.
set -u
tmp="$MORVATH_TEST_TMPDIR"
fail=0
check() { morvath_check "$@"; }
mkdir -p "$tmp/bin"
# A build fails when STANDIN_BUILD_RC says so: the bench then stops right
# after naming its targets.
for tool in cmake wine; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/%s.calls"\n[ "$1" != --build ] || exit "${STANDIN_BUILD_RC:-0}"\n' \
    "$tmp" "$tool" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
real_cmake="$(command -v cmake)"

out="$(MORVATH_JOBS=3 PATH="$tmp/bin:$PATH" bash "$MORVATH_SOURCE_DIR/scripts/build.sh" 2>&1)"
rc=$?
err=""
check "build.sh exits 0" "$rc"
build_line="$(grep -- '^--build ' "$tmp/cmake.calls" 2>/dev/null)"
[ "$(grep -c . "$tmp/cmake.calls" 2>/dev/null)" = 2 ] && grep -qx -- '--preset windows' "$tmp/cmake.calls"
status=$?; check "cmake is run twice: configure, then build (got: $(tr '\n' '|' <"$tmp/cmake.calls" 2>/dev/null))" "$status"
case "$build_line" in "--build --preset windows -j3 --target "*) true ;; *) false ;; esac
check "the build takes MORVATH_JOBS and names its targets (got: $build_line)" $?
targets="${build_line#*--target }"

# Exactly the programs of the sources and the boot harness.
programs="$(grep -rhoE 'morvath_add_program\([A-Za-z0-9_]+' "$MORVATH_SOURCE_DIR/src" | sed 's/.*(//' | sort)"
want="$(printf '%s\nboot_harness\n' "$programs" | sort | tr '\n' ' ')"
got="$(printf '%s\n' $targets | sort | tr '\n' ' ')"
[ "$got" = "$want" ]
check "the targets are the programs and the boot harness (want: $want; got: $got)" $?
known="$("$real_cmake" --build "$MORVATH_BUILD_DIR" --target help 2>/dev/null | sed -n 's/^\([^ :]*\): .*/\1/p')"
for t in $targets; do
  printf '%s\n' "$known" | grep -qx -- "$t"
  check "the build knows the target $t" $?
done
grep -q 'Morvath.exe version$' "$tmp/wine.calls" 2>/dev/null
status=$?; check "the version is shown under Wine (got: $(tr '\n' '|' <"$tmp/wine.calls" 2>/dev/null))" "$status"

# Without MORVATH_JOBS: as many jobs as memory allows, at least one.
: >"$tmp/cmake.calls"
(unset MORVATH_JOBS; PATH="$tmp/bin:$PATH" bash "$MORVATH_SOURCE_DIR/scripts/build.sh" >/dev/null 2>&1)
grep -qE -- '^--build --preset windows -j[1-9][0-9]* --target ' "$tmp/cmake.calls"
status=$?; check "without MORVATH_JOBS the build still gets a job count (got: $(tr '\n' '|' <"$tmp/cmake.calls"))" "$status"

# What the boot run (tests/bootrun, which scripts/boot.sh runs) and the bench
# take from the build folder, each built by the targets of the command that
# runs it: the test command builds every target first and would never notice
# one left out. What they take is read from the scripts ($bin/NAME.exe,
# $doubles/NAME.exe), what the targets make from the build's own graph.
src="$MORVATH_SOURCE_DIR"
taken() {  # files or folders -> the build's programs their scripts take, as paths in the build folder
  grep -rhoE '\$\{?(bin|MORVATH_BIN_DIR|doubles|MORVATH_TESTDOUBLES_DIR)\}?/[A-Za-z0-9_.-]+\.exe' "$@" |
    sed -E 's#^\$\{?(bin|MORVATH_BIN_DIR)\}?/#bin/#; s#^\$\{?(doubles|MORVATH_TESTDOUBLES_DIR)\}?/#testdoubles/#' |
    sort -u
}
made() {  # targets -> the programs that building them makes, as paths in the build folder
  ninja -C "$MORVATH_BUILD_DIR" -t graph "$@" 2>/dev/null | sed -n 's/.*label="\([^"]*\.exe\)".*/\1/p' | sort -u
}
builds_what_it_takes() {  # command, its targets, then the scripts it runs
  local command="$1" targets="$2" needs missing
  shift 2
  needs="$(taken "$@")"
  printf '%s\n' "$needs" | grep -qx bin/MorvathHarness.exe
  status=$?; check "$command: its scripts name the boot harness among what they take (got: $(echo $needs))" "$status"
  # shellcheck disable=SC2086 # the targets are words
  missing="$(comm -23 <(printf '%s\n' "$needs") <(made $targets))"
  [ -z "$missing" ]
  status=$?; check "$command: its targets ($targets) build everything it takes (missing: $(echo $missing))" "$status"
}
builds_what_it_takes scripts/build.sh "$targets" "$src/scripts/boot.sh" "$src/tests/bootrun"

: >"$tmp/cmake.calls"
(STANDIN_BUILD_RC=1 PATH="$tmp/bin:$PATH" bash "$src/bench/run.sh" >/dev/null 2>&1)
bench_line="$(grep -- '^--build ' "$tmp/cmake.calls" 2>/dev/null)"
case "$bench_line" in "--build --preset windows "*"--target "?*) true ;; *) false ;; esac
check "the bench builds named targets (got: $bench_line)" $?
builds_what_it_takes bench/run.sh "${bench_line#*--target }" "$src/bench/run.sh" "$src/bench/boot" "$src/tests/bootrun"
exit $fail
