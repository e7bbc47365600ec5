#!/usr/bin/env bash
# trust_test.sh TEST_PROGRAM
# Makes a throw-away root and a code-signing certificate issued by it, signs a
# copy of a program with it, flips one byte of the code in another copy, and
# runs TEST_PROGRAM (GoogleTest) under Wine on those files.
set -euo pipefail
program="$1"
dir="$MORVATH_TEST_TMPDIR"
cd "$dir"

. "$MORVATH_SOURCE_DIR/tests/trust/test_signer.sh"
make_test_signer

cp "$program" unsigned.exe
sign_copy unsigned.exe signed.exe
# One byte of the code section, well inside the hashed part of the file.
cp signed.exe tampered.exe
offset=$((0x1010))
orig=$(od -An -tu1 -j "$offset" -N1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $(( (orig + 1) % 256 )))" | dd of=tampered.exe bs=1 seek="$offset" conv=notrunc status=none

MORVATH_TRUST_FIXTURES="$(morvath_winpath "$dir")" WINEDEBUG=-all wine "$program"
