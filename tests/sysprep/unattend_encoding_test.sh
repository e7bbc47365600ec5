#!/usr/bin/env bash
# An answer file in windows-1252 ("Café € 5": the bytes E9 and 80) goes
# through the answer-file edit of `sysprep` under Wine (unattend_edit_wine,
# the program given as $1), and Python's XML reader, not the agent's own,
# must then read the file and find the same text. Another answer file, in an
# encoding that cannot be read, must be refused and left byte for byte.
set -u
program="$(morvath_winpath "$1")"
fail=0
check() { morvath_check "$@"; }

edit() {  # the file to edit; sets rc, out
  MORVATH_UNATTEND_FILE="$(morvath_winpath "$1")" wine "$program" >"$MORVATH_TEST_TMPDIR/out" 2>&1 </dev/null
  rc=$?
  out="$(tr -d '\r' <"$MORVATH_TEST_TMPDIR/out")"
}

file="$MORVATH_TEST_TMPDIR/unattend.xml"
cp "$MORVATH_SOURCE_DIR/tests/sysprep/unattend-windows-1252.xml" "$file"
edit "$file"
[ "$rc" -eq 0 ]
check "the edit of the windows-1252 answer file succeeds (got $rc: $out)" $?
read_back="$(python3 - "$file" <<'PY' 2>&1
import sys
import xml.dom.minidom
with open(sys.argv[1], "rb") as f:
    data = f.read()
print(data.split(b"?>")[0].decode("ascii", "replace"))
doc = xml.dom.minidom.parseString(data)
value = doc.getElementsByTagName("Value")[0]
print("".join(n.data for n in value.childNodes if n.nodeType == n.TEXT_NODE))
PY
)"
py_rc=$?
[ "$py_rc" -eq 0 ]
check "Python's XML reader reads the written file (got: $read_back)" $?
[ "$(sed -n 2p <<<"$read_back")" = "Café € 5" ]
check "the text reads 'Café € 5' (got: $read_back)" $?
grep -qi 'encoding="utf-8"' <<<"$(sed -n 1p <<<"$read_back")"
check "the declaration names UTF-8, the encoding of the bytes (got: $read_back)" $?

printf '<?xml version="1.0" encoding="shift_jis"?>\n<unattend><Value>\x83\x65</Value></unattend>\n' >"$file"
cp "$file" "$file.before"
edit "$file"
[ "$rc" -ne 0 ] && grep -q 'its declaration names the encoding "shift_jis", which cannot be read' <<<"$out"
check "an answer file in shift_jis is refused with its encoding named (got $rc: $out)" $?
cmp -s "$file" "$file.before"
check "the refused answer file is left byte for byte" $?

exit $fail
