# Environment shared by the build, the test runner and test scripts.
# Source it (". scripts/env.sh"); it changes nothing on disk.

MORVATH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MORVATH_CACHE_DIR="${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/morvath"
export MORVATH_ROOT MORVATH_CACHE_DIR

# A Wine prefix of our own: other programs on the machine use Wine as well.
# MORVATH_WINEPREFIX gives a checkout a prefix (and so a wineserver) of its
# own, for test runs of several checkouts at once that must not see each
# other's services and registry keys.
export WINEPREFIX="${MORVATH_WINEPREFIX:-$MORVATH_CACHE_DIR/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono/Gecko installer prompts, and no crash debugger that would hide a
# crash behind a clean exit. No winemenubuilder either: Wine starts it, without
# waiting, for every shortcut a program saves (to mirror it into the Linux
# desktop's menus), and while it runs it holds the shortcut's folder open, so
# a test cannot remove that folder (on a cold first run it outlives the test).
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
# Without a UTF-8 locale Wine cannot create non-ASCII file names.
export LC_ALL=C.UTF-8

# Built by scripts/setup.sh; "deps" is a symlink to the build of the current recipe.
export MORVATH_DEPS_PREFIX="$MORVATH_CACHE_DIR/deps"
export MORVATH_INCLUDE_DIR="$MORVATH_CACHE_DIR/include"

# Lets fresh clones in other folders share compiled objects.
export CCACHE_DIR="$MORVATH_CACHE_DIR/ccache"
export CCACHE_BASEDIR="$MORVATH_ROOT"
export CCACHE_NOHASHDIR=1
# Test code is compiled with a precompiled header; ccache caches such objects
# only when told that the header's macros and time stamps may be trusted.
export CCACHE_SLOPPINESS=pch_defines,time_macros

# The wineserver of the prefix is shared by every checkout on this machine that
# tests at the same time. Each Wine run holds a shared claim on this file while
# it runs (morvath_with_wine); only a stop that finds no claim ends the server.
MORVATH_WINE_CLAIMS="$WINEPREFIX.users.lock"
export MORVATH_WINE_CLAIMS

# Starts the prefix's wineserver, persistent, with its output detached. On a
# fresh start one throw-away Wine process brings up Wine's background services
# (services.exe, ...) with no standard streams: started by a test instead, they
# would inherit its pipe and CTest would wait for them forever. Starting it
# again is harmless. flock -o: no lock descriptor leaks into Wine's processes.
morvath_wineserver_start() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock -o "$WINEPREFIX.start.lock" bash -c '
    wineserver -p </dev/null >/dev/null 2>&1
    # 0: started now; 2: one was running already.
    if [ $? -eq 0 ]; then wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1; fi
    true'
}

# Runs a command (a Wine program, a test) with a claim on the running server.
morvath_with_wine() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock -o -s "$MORVATH_WINE_CLAIMS" bash -c 'morvath_wineserver_start && "$@"' morvath_with_wine "$@"
}

# Stops the wineserver of our prefix only, with every Wine process in it.
# "-k" itself waits for the server to go (and kills it hard after a while);
# "-w" is avoided: it waits for as long as anyone keeps a server running.
morvath_wineserver_stop() {
  timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
}

# Stops it unless a run in another checkout still uses it; the last one to
# finish stops it then.
morvath_wineserver_release() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock -o -x -n "$MORVATH_WINE_CLAIMS" bash -c morvath_wineserver_stop || true
}

# Makes DEST a private copy of the prefix, for a test that needs a wineserver
# of its own. Wine's 600 MB of system programs and libraries are hard links
# where DEST is on the prefix's file system (several such tests at once filled
# a small CI disk); every other file, the registry and the keys that tests
# leave in the system profile above all, is a real copy. Wine never writes its
# binaries in place; a test that replaces one must unlink it first
# (cp --remove-destination), or it would change the shared prefix as well.
# The copy is a machine without the agent's service: tests of the shared
# prefix install a service of that name for a while, and a copy made then
# would keep it (another program at another path) once Wine saved it.
morvath_clone_prefix() {
  local src="$WINEPREFIX" dest="$1" sys="drive_c/windows/system32" f
  mkdir -p "$dest" || return 1
  # Other tests write into the shared prefix meanwhile: what they change or
  # remove while it is read is theirs (tar's exit code 1), and their
  # temporary files are left out.
  # The caller may run under `set -e -o pipefail`: the reading tar's 1 would
  # end it at the pipeline, so the pipeline is in a test's place and the two
  # exit codes are judged below.
  local rc
  {
    tar -C "$src" --exclude="./$sys" --exclude='./drive_c/users/*/Temp/*' --ignore-failed-read \
      --warning=no-file-changed --warning=no-file-removed -cf - . | tar -C "$dest" -xf -
    rc=("${PIPESTATUS[@]}")
  } || true
  if [ "${rc[0]}" -gt 1 ] || [ "${rc[1]}" -ne 0 ]; then
    echo "morvath_clone_prefix: copying $src to $dest failed: the reading tar ended with ${rc[0]}, the writing one with ${rc[1]}" >&2
    return 1
  fi
  # Wine's registry file: a key is a "[path] time" line and the lines up to
  # the next blank one.
  awk '/^\[/ { skip = tolower($0) ~ /^\[system\\\\currentcontrolset\\\\services\\\\talvern morvath(\]|\\\\)/ }
    !skip' "$dest/system.reg" >"$dest/system.reg.new" && mv "$dest/system.reg.new" "$dest/system.reg" || return 1
  # On another file system (a /tmp of its own) symbolic links do the same.
  if ! cp -al "$src/$sys" "$dest/$sys" 2>/dev/null; then
    rm -rf "${dest:?}/$sys"
    if ! cp -as "$src/$sys" "$dest/$sys" 2>/dev/null; then
      rm -rf "${dest:?}/$sys"
      cp -a "$src/$sys" "$dest/$sys"
      return
    fi
  fi
  while IFS= read -r -d '' f; do
    cp -p --remove-destination "$src/$sys/$f" "$dest/$sys/$f" 2>/dev/null || [ ! -e "$src/$sys/$f" ] || return 1
  done < <(cd "$src/$sys" && find . -type f ! -iname '*.dll' ! -iname '*.exe' ! -iname '*.drv' \
             ! -iname '*.sys' ! -iname '*.ocx' ! -iname '*.cpl' ! -iname '*.acm' -print0)
}

# Waits for a test server started in the background to print its READY line:
# morvath_await_ready PID OUT ERR. A server that ended, or is not ready within
# 60 s (Python's start takes seconds on a loaded machine), is reported with
# its error output.
morvath_await_ready() {
  local pid="$1" out="$2" err="$3" i rc=0
  for i in $(seq 600); do
    grep -q '^READY' "$out" 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || rc=$?
      echo "the test server ended at its start (exit code $rc):" >&2
      cat "$err" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "the test server did not start within 60 s:" >&2
  cat "$err" >&2
  return 1
}

# The check of the black-box test scripts: morvath_check NAME STATUS prints
# "ok: NAME", or, when STATUS is not 0, "FAIL: NAME" with what the script's
# last run gave (its exit code, standard output and error in the script's
# $rc, $out and $err), and sets the script's fail=1.
morvath_check() {
  if [ "$2" -eq 0 ]; then
    echo "ok: $1"
    return 0
  fi
  echo "FAIL: $1"
  printf '  the last run: exit code %s\n  standard output: %q\n  standard error: %q\n' \
    "${rc:-?}" "${out-}" "${err-}"
  fail=1
}

# Prints the number of compile jobs: MORVATH_JOBS when set, otherwise one per
# core as long as each has about 2 GB of the memory available (a batch of
# test sources takes over 1 GB to compile).
morvath_build_jobs() {
  if [ -n "${MORVATH_JOBS:-}" ]; then
    echo "$MORVATH_JOBS"
    return
  fi
  local jobs mem_kb
  jobs="$(nproc)"
  mem_kb="$(awk '$1 == "MemAvailable:" {print $2}' /proc/meminfo 2>/dev/null)"
  if [ -n "$mem_kb" ] && [ $((mem_kb / 2097152)) -lt "$jobs" ]; then
    jobs=$((mem_kb / 2097152))
  fi
  [ "$jobs" -ge 1 ] || jobs=1
  echo "$jobs"
}

# Runs the calling script again with address space randomisation off, unless
# it is off already or cannot be turned off here (a container's system-call
# filter may refuse it; the script then goes on as it is). Wine maps Windows'
# shared user data page at its fixed address as each process starts; with
# randomisation the kernel has now and then put something there first, and
# the start fails with exit code 1 before the program runs ("failed to map
# the shared user data": about one start in 5,000 here, the trivial program
# as much as the agent, none in 12,000 starts without randomisation). Every
# Wine process the script starts, and every child of those, inherits the
# setting. Call it right after sourcing this file, with the script's own
# path (as it can be found from the folder the script is in now) and
# arguments.
morvath_fixed_layout() {
  local script="$1" personality
  shift
  personality="$(cat /proc/self/personality 2>/dev/null)" || return 0
  [ $((0x$personality & 0x0040000)) -eq 0 ] || return 0
  setarch "$(uname -m)" -R true 2>/dev/null || return 0
  exec setarch "$(uname -m)" -R bash "$script" "$@"
}

# Ends background processes of the calling shell (SIGTERM) and waits for them,
# each only while it is still that shell's child. Once a child has ended and
# been reaped its process ID is free again, and on a busy machine (32,768 IDs
# here, and every Wine start takes several) another test's process may
# already hold it: a plain kill would end that one.
morvath_kill_child() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    if [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$BASHPID" ]; then
      kill "$pid" 2>/dev/null || true
    fi
    # Under the caller's `set -e` the ended child's status must not end it.
    wait "$pid" 2>/dev/null || true
  done
  return 0
}

# Prints the Windows form (drive Z:) of an absolute Linux path.
morvath_winpath() {
  local p="$1"
  case "$p" in /*) ;; *) p="$PWD/$p" ;; esac
  printf 'Z:%s\n' "${p//\//\\}"
}
export -f morvath_wineserver_start morvath_with_wine morvath_wineserver_stop \
  morvath_wineserver_release morvath_winpath morvath_clone_prefix morvath_await_ready morvath_check \
  morvath_build_jobs morvath_kill_child
