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
for tool in cmake wine; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/%s.calls"\n' "$tmp" "$tool" >"$tmp/bin/$tool"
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
exit $fail
