#!/usr/bin/env bash
# Prepares a Debian 12 machine (as root) for building and testing Morvath:
# system packages, the mingw-built dependency cache, the narrow include folder
# and the project's Wine prefix. Idempotent; a warm run does nothing and takes
# well under a second.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=env.sh
. "$ROOT/scripts/env.sh"

log() { printf 'setup: %s\n' "$*" >&2; }

mkdir -p "$MORVATH_CACHE_DIR"
# Two runs at once (a build and a test in another checkout) must not build
# the cache twice into the same place.
exec 9>"$MORVATH_CACHE_DIR/.setup.lock"
flock 9

# ---------------------------------------------------------------- packages
PACKAGES=(
  cmake ninja-build ccache g++
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64 fonts-wine fonts-dejavu-core
  socat dpkg-dev python3 openssl iproute2 osslsigncode
  googletest libgtest-dev libgmock-dev
  nlohmann-json3-dev libstb-dev
  libyaml-cpp-dev libpugixml-dev libminizip-dev zlib1g-dev
)

installed="$(dpkg-query -W -f='${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null | grep -cx installed || true)"
if [ "$installed" -ne "${#PACKAGES[@]}" ]; then
  log "installing system packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y -o DPkg::Lock::Timeout=600 "${PACKAGES[@]}"
fi

# ---------------------------------------------------- narrow include folder
# Header-only packages are reached through symlinks, never through
# /usr/include, which would put glibc's headers in front of mingw's.
mkdir -p "$MORVATH_INCLUDE_DIR"
INCLUDE_LINKS=(nlohmann:/usr/include/nlohmann stb:/usr/include/stb)
for link in "${INCLUDE_LINKS[@]}"; do
  name="${link%%:*}" target="${link#*:}"
  if [ "$(readlink "$MORVATH_INCLUDE_DIR/$name" 2>/dev/null)" != "$target" ]; then
    ln -sfn "$target" "$MORVATH_INCLUDE_DIR/$name"
  fi
done
# A link that is no longer listed goes, so that nothing compiles here that
# would not compile on a fresh machine.
for entry in "$MORVATH_INCLUDE_DIR"/*; do
  [ -L "$entry" ] || continue
  case " ${INCLUDE_LINKS[*]} " in
    *" $(basename "$entry"):"*) ;;
    *) rm -f "$entry" ;;
  esac
done

# ------------------------------------------------------- dependency cache
# Everything between the two markers is the recipe: its text, the toolchain
# file and the compiler's version name the cache folder, so any change to
# them builds a fresh one.
# >>> recipe
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
SOURCE_PACKAGES=(yaml-cpp pugixml minizip)

# Writes a deb-src twin of every Debian binary entry of the machine's sources.
write_deb_src_list() {
  local out="$1" f
  : >"$out"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    # deb822 stanzas -> one-line deb-src entries (only Debian's own archives)
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris ~ /debian/) {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            printf "deb-src %s%s %s %s\n", (signed != "" ? "[signed-by=" signed "] " : ""), u[i], s[j], comps
        }
        types = uris = suites = comps = signed = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0 }
      END { flush() }
    ' "$f" >>"$out"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^[ \t]*deb[ \t]\(.*debian.*\)$/deb-src \1/p' "$f" >>"$out"
  done
  [ -s "$out" ] || { log "no Debian entry in the apt sources"; return 1; }
}

fetch_sources() {
  local work="$1"
  local list=/etc/apt/sources.list.d/morvath-deb-src.list
  local apt_opts=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=-"
                  -o "APT::Get::List-Cleanup=0")
  write_deb_src_list "$list"
  # The extra entry goes away again whatever happens (build_deps runs in a
  # subshell of its own).
  trap 'rm -f /etc/apt/sources.list.d/morvath-deb-src.list' EXIT
  {
    apt-get "${apt_opts[@]}" update
    (cd "$work" && apt-get "${apt_opts[@]}" source --download-only "${SOURCE_PACKAGES[@]}")
  } >"$work/apt-source.log" 2>&1 || { cat "$work/apt-source.log" >&2; return 1; }
  rm -f "$list"
  local dsc name
  for dsc in "$work"/*.dsc; do
    name="$(basename "$dsc")"
    # Debian's patches (security fixes among them) are applied here.
    dpkg-source --no-check -x "$dsc" "$work/src-${name%%_*}" >/dev/null
  done
}

cmake_build() {
  local src="$1" bld="$2" prefix="$3"; shift 3
  cmake -S "$src" -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$bld.log" 2>&1 || { cat "$bld.log" >&2; return 1; }
  cmake --build "$bld" >>"$bld.log" 2>&1 || { tail -50 "$bld.log" >&2; return 1; }
  cmake --install "$bld" >>"$bld.log" 2>&1 || { tail -50 "$bld.log" >&2; return 1; }
}

build_deps() {
  local prefix="$1" work="$2"
  # The toolchain file must not pick up the old cache while it builds the new one.
  export MORVATH_DEPS_PREFIX="$prefix"

  cmake_build /usr/src/googletest "$work/build-googletest" "$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

  fetch_sources "$work"

  cmake_build "$work/src-yaml-cpp" "$work/build-yaml-cpp" "$prefix" \
    -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF

  cmake_build "$work/src-pugixml" "$work/build-pugixml" "$prefix" \
    -DPUGIXML_BUILD_TESTS=OFF

  # minizip ships no CMake build: a small one, linked statically against
  # mingw's zlib. CMake finds it as "minizip" (cmake/Dependencies.cmake).
  local mz="$work/src-minizip/"
  cat >"$work/minizip-CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(minizip C)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
add_library(minizip STATIC
  ${mz}ioapi.c ${mz}iowin32.c ${mz}mztools.c ${mz}unzip.c ${mz}zip.c)
target_link_libraries(minizip PRIVATE ZLIB::ZLIB)
install(TARGETS minizip ARCHIVE DESTINATION lib)
install(FILES ${mz}ioapi.h ${mz}iowin32.h ${mz}mztools.h ${mz}unzip.h ${mz}zip.h ${mz}crypt.h
        DESTINATION include/minizip)
CMAKE
  mkdir -p "$work/minizip-cmake"
  cp "$work/minizip-CMakeLists.txt" "$work/minizip-cmake/CMakeLists.txt"
  cmake_build "$work/minizip-cmake" "$work/build-minizip" "$prefix"

  (cd "$work" && ls -1 ./*.dsc) >"$prefix/SOURCES"
}
# <<< recipe

recipe_hash() {
  {
    sed -n '/^# >>> recipe$/,/^# <<< recipe$/p' "$ROOT/scripts/setup.sh"
    cat "$ROOT/cmake/mingw-w64.cmake"
    x86_64-w64-mingw32-g++-posix -dumpfullversion
  } | sha256sum | cut -c1-16
}

DEPS_DIR="$MORVATH_CACHE_DIR/deps-$(recipe_hash)"
if [ ! -f "$DEPS_DIR/.complete" ]; then
  log "building the dependency cache $DEPS_DIR"
  started=$SECONDS
  rm -rf "$MORVATH_CACHE_DIR"/work.*   # left by an interrupted run
  work="$(mktemp -d "$MORVATH_CACHE_DIR/work.XXXXXX")"
  # CMake records install paths: build straight at the final path.
  rm -rf "$DEPS_DIR"
  (build_deps "$DEPS_DIR" "$work")
  touch "$DEPS_DIR/.complete"
  rm -rf "$work"
  log "dependency cache built in $((SECONDS - started)) s"
fi
if [ "$(readlink "$MORVATH_DEPS_PREFIX" 2>/dev/null)" != "$(basename "$DEPS_DIR")" ]; then
  ln -sfn "$(basename "$DEPS_DIR")" "$MORVATH_DEPS_PREFIX"
  # Older recipes' caches are of no further use.
  for old in "$MORVATH_CACHE_DIR"/deps-*; do
    [ "$old" = "$DEPS_DIR" ] || rm -rf "$old"
  done
fi

# --------------------------------------------------------------- Wine prefix
if [ ! -f "$WINEPREFIX/.morvath-ready" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  # A half-made prefix from an interrupted run is started over. No server of
  # ours can be running for a prefix that is not ready yet.
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  {
    wineboot --init
    wine winecfg /v win10
    # Let the server save the registry and end by itself.
    timeout 120 wineserver -w
  } </dev/null >"$WINEPREFIX.log" 2>&1 || {
    cat "$WINEPREFIX.log" >&2
    exit 1
  }
  if ! grep -q '"CurrentMajorVersionNumber"=dword:0000000a' "$WINEPREFIX/system.reg"; then
    log "the Wine prefix is not set to Windows 10"
    exit 1
  fi
  touch "$WINEPREFIX/.morvath-ready"
fi
