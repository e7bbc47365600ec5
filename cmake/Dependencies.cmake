# Third-party libraries. On the windows preset they come from the dependency
# cache that scripts/setup.sh builds with mingw; on the host preset from
# Debian's -dev packages. Either way the code links the same target names:
#   yaml-cpp, pugixml::pugixml, minizip, ZLIB::ZLIB, GTest::gmock, ...
# or all four libraries at once through `morvath_deps`.

if(WIN32)
  # Otherwise the programs would need zlib1.dll beside them.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

find_package(ZLIB REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)

# minizip has no CMake package: headers in <prefix>/include/minizip.
find_path(MORVATH_MINIZIP_INCLUDE_DIR NAMES minizip/unzip.h REQUIRED)
find_library(MORVATH_MINIZIP_LIBRARY NAMES minizip REQUIRED)
add_library(minizip UNKNOWN IMPORTED GLOBAL)
set_target_properties(minizip PROPERTIES
  IMPORTED_LOCATION "${MORVATH_MINIZIP_LIBRARY}"
  # Both <minizip/unzip.h> and Debian's usual "unzip.h" spelling work.
  INTERFACE_INCLUDE_DIRECTORIES "${MORVATH_MINIZIP_INCLUDE_DIR};${MORVATH_MINIZIP_INCLUDE_DIR}/minizip"
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

if(NOT TARGET pugixml::pugixml)
  # pugixml before 1.11 exported only "pugixml".
  add_library(pugixml::pugixml ALIAS pugixml)
endif()

add_library(morvath_deps INTERFACE)
target_link_libraries(morvath_deps INTERFACE yaml-cpp pugixml::pugixml minizip ZLIB::ZLIB)

if(WIN32)
  # Header-only packages (nlohmann, stb) through the narrow include folder;
  # /usr/include itself never reaches the mingw compiler.
  if(DEFINED ENV{MORVATH_INCLUDE_DIR} AND NOT "$ENV{MORVATH_INCLUDE_DIR}" STREQUAL "")
    set(_morvath_include "$ENV{MORVATH_INCLUDE_DIR}")
  else()
    set(_morvath_include "${MORVATH_CACHE_DIR}/include")
  endif()
  set(MORVATH_INCLUDE_DIR "${_morvath_include}" CACHE PATH "Narrow include folder of header-only packages")
  if(NOT EXISTS "${MORVATH_INCLUDE_DIR}/nlohmann")
    message(FATAL_ERROR "${MORVATH_INCLUDE_DIR} lacks the header-only packages: run scripts/setup.sh")
  endif()
  include_directories(SYSTEM "${MORVATH_INCLUDE_DIR}")

  # Windows' own libraries. Only Known DLLs may be bound at load time; the
  # others are loaded at run time from the system folder, so their import
  # libraries here cost nothing unless a call slips through unbound.
  set(MORVATH_WIN32_LIBS
    winhttp bcrypt crypt32 advapi32 ole32 oleaut32 wbemuuid netapi32 userenv
    wintrust iphlpapi powrprof setupapi shell32 user32 uuid ws2_32)
endif()
