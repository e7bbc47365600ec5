#!/usr/bin/env bash
# A command that needs no system facility starts with no more than the C
# runtime, kernel32 and advapi32: every other system library is bound from
# the system folder when the first command that needs it runs. Checked on
# the program's import table and on what Wine reports loading while
# `Morvath.exe version` runs.
set -u
exe="$MORVATH_BIN_DIR/Morvath.exe"
fails=0
allowed=" kernel32.dll msvcrt.dll advapi32.dll "

imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z')"
for dll in $imports; do
  case "$allowed" in
    *" $dll "*) ;;
    *) echo "FAIL: Morvath.exe imports $dll at load time"; fails=$((fails + 1)) ;;
  esac
done

loaded="$(WINEDEBUG=+loaddll wine "$exe" version 2>&1 >/dev/null </dev/null |
  sed -n 's/.*Loaded L"[^"]*\\\([^"\\]*\)".*/\1/p' | tr 'A-Z' 'a-z' | sort -u)"
[ -n "$loaded" ] || { echo "FAIL: Wine reported no library loads"; fails=$((fails + 1)); }
for dll in user32.dll gdi32.dll shell32.dll ole32.dll oleaut32.dll combase.dll rpcrt4.dll bcrypt.dll winhttp.dll; do
  if grep -qx "$dll" <<<"$loaded"; then
    echo "FAIL: 'Morvath.exe version' loaded $dll"
    fails=$((fails + 1))
  fi
done
version="$(wine "$exe" version </dev/null 2>/dev/null)"
[ "$version" = "2.0.2046" ] || { echo "FAIL: version printed '$version'"; fails=$((fails + 1)); }

if [ "$fails" -ne 0 ]; then
  echo "imports: $imports"
  echo "loaded while running 'version':"; echo "$loaded"
  exit 1
fi
echo "ok: $(wc -w <<<"$loaded") libraries loaded for 'version'"
