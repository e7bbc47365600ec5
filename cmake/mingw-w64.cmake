# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread model).
# Used by the `windows` preset and by scripts/setup.sh for the dependency cache,
# so both are compiled by exactly the same compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVATH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVATH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVATH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVATH_MINGW_TRIPLE}-windres)

# The dependency cache lives outside the work tree (see scripts/env.sh). The
# stable "deps" symlink there always points at the build of the current recipe.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(MORVATH_CACHE_DIR "$ENV{XDG_CACHE_HOME}/morvath")
else()
  set(MORVATH_CACHE_DIR "$ENV{HOME}/.cache/morvath")
endif()
if(DEFINED ENV{MORVATH_DEPS_PREFIX} AND NOT "$ENV{MORVATH_DEPS_PREFIX}" STREQUAL "")
  set(_morvath_deps "$ENV{MORVATH_DEPS_PREFIX}")
else()
  set(_morvath_deps "${MORVATH_CACHE_DIR}/deps")
endif()

# Only the mingw sysroot and our own cache may satisfy find_*: the host's
# /usr/include and /usr/lib hold glibc headers and Linux libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${MORVATH_MINGW_TRIPLE} "${_morvath_deps}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH "${_morvath_deps}")
