#!/usr/bin/env bash
# An answer file in windows-1252 ("Café € 5": the bytes E9 and 80), and one
# in windows-1252 after a UTF-8 byte-order mark ("Société"), go through the
# answer-file edit of `sysprep` under Wine (unattend_edit_wine, the program
# given as $1), and Python's XML reader, not the agent's own, must then read
# the file and find the same text. Answer files that cannot be read as they
# declare themselves must be refused and left byte for byte.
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

# Edits a copy of the answer file $1 and checks that Python's XML reader reads
# the text $2 from the result, under a declaration of UTF-8.
edited_reads() {
  cp "$MORVATH_SOURCE_DIR/tests/sysprep/$1" "$file"
  edit "$file"
  [ "$rc" -eq 0 ]
  check "$1: the edit succeeds (got $rc: $out)" $?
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
  check "$1: Python's XML reader reads the written file (got: $read_back)" $?
  [ "$(sed -n 2p <<<"$read_back")" = "$2" ]
  check "$1: the text reads '$2' (got: $read_back)" $?
  grep -qi 'encoding="utf-8"' <<<"$(sed -n 1p <<<"$read_back")"
  check "$1: the declaration names UTF-8, the encoding of the bytes (got: $read_back)" $?
}

edited_reads unattend-windows-1252.xml "Café € 5"
# A UTF-8 byte-order mark before bytes in windows-1252: the declaration
# tells what Python (and the agent) read.
edited_reads unattend-bom-windows-1252.xml "Société"

# Answer files that cannot be read as they declare themselves are refused,
# with their path and the reason, and left byte for byte.
refused() {  # description, bytes for printf, expected part of the message
  printf "$2" >"$file"
  cp "$file" "$file.before"
  edit "$file"
  [ "$rc" -ne 0 ] && grep -qF "$3" <<<"$out" && grep -qF "$(morvath_winpath "$file")" <<<"$out"
  check "$1 is refused, naming the file and why (got $rc: $out)" $?
  cmp -s "$file" "$file.before"
  check "$1 is left byte for byte" $?
}
refused "an answer file in shift_jis" \
  '<?xml version="1.0" encoding="shift_jis"?>\n<unattend><Value>\x83\x65</Value></unattend>\n' \
  'its declaration names the encoding "shift_jis", which cannot be read'
refused "an answer file in windows-1250 after a UTF-8 byte-order mark" \
  '\xef\xbb\xbf<?xml version="1.0" encoding="windows-1250"?>\n<unattend><Value>Soci\xe9t\xe9</Value></unattend>\n' \
  'its declaration names the encoding "windows-1250", which cannot be read'
refused "an answer file after a UTF-8 byte-order mark that is not UTF-8" \
  '\xef\xbb\xbf<?xml version="1.0"?>\n<unattend><Value>Soci\xe9t\xe9</Value></unattend>\n' \
  'it is read as UTF-8, but the byte 0xE9 at offset 46 is not valid UTF-8'

exit $fail
