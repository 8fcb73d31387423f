# Third-party code comes from Debian's packages (see scripts/install-deps),
# except SQLite, compiled from its pinned amalgamation (cmake/SQLite.cmake)
# unless KIV_SYSTEM_SQLITE is on. The Windows cross build supplies its own
# targets through cmake/mingw-deps.cmake.
option(KIV_SYSTEM_SQLITE "Build against the system's libsqlite3 instead of SQLite's amalgamation" OFF)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/mingw-deps.cmake)
else()
  if(KIV_SYSTEM_SQLITE)
    find_package(SQLite3 REQUIRED)
  else()
    include(${CMAKE_CURRENT_LIST_DIR}/SQLite.cmake)
  endif()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(fmt REQUIRED)
  # fmt's headers alone: its compiled part is built into kiv_common
  # (src/common/fmt_compiled.cpp), neither header-only in every file nor the
  # shared libfmt.
  add_library(kiv_fmt INTERFACE)
  get_target_property(_kiv_fmt_include fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(kiv_fmt SYSTEM INTERFACE ${_kiv_fmt_include})
  find_package(CLI11 REQUIRED)
  find_package(Threads REQUIRED)
  if(KIV_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(KIV_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# The hub (src/hub/) needs NATS's C client. On by default where the client
# is found; the Windows cross build has none (Debian ships no MinGW build of
# it), and there every `kiv hub` command says that this build has no hub.
# Found by its header and library (the package's CMake file names a static
# library that Debian does not ship, which fails find_package(cnats)).
if(WIN32)
  # The hub's files and programs are POSIX-only for now.
  set(_kiv_hub_default OFF)
else()
  find_path(KIV_NATS_INCLUDE_DIR nats/nats.h)
  find_library(KIV_NATS_LIBRARY NAMES nats)
  if(KIV_NATS_INCLUDE_DIR AND KIV_NATS_LIBRARY)
    set(_kiv_hub_default ON)
  else()
    set(_kiv_hub_default OFF)
  endif()
endif()
option(KIV_HUB "Build the NATS JetStream hub (needs libnats-dev)" ${_kiv_hub_default})
if(KIV_HUB AND WIN32)
  message(FATAL_ERROR "KIV_HUB is not available on Windows yet: build with -DKIV_HUB=OFF")
endif()
if(KIV_HUB)
  if(NOT KIV_NATS_INCLUDE_DIR OR NOT KIV_NATS_LIBRARY)
    message(FATAL_ERROR "KIV_HUB needs NATS's C client (libnats-dev): nats/nats.h or libnats not found")
  endif()
  add_library(kiv_nats INTERFACE)
  target_include_directories(kiv_nats SYSTEM INTERFACE ${KIV_NATS_INCLUDE_DIR})
  target_link_libraries(kiv_nats INTERFACE ${KIV_NATS_LIBRARY})
endif()

# cpp-httplib's single header, for kiv web: fetched whole from Debian's
# source package by scripts/fetch-cpp-httplib (Debian's binary package splits
# it into declarations and a shared library with TLS, which neither the tool
# nor the MinGW build should link). Its folder holds that header alone, so
# that it can go on the MinGW compiler's include path.
set(KIV_HTTPLIB_DIR "${PROJECT_SOURCE_DIR}/third_party/downloads/cpp-httplib-0.11.4"
    CACHE PATH "The folder holding cpp-httplib's httplib.h (scripts/fetch-cpp-httplib)")
if(NOT EXISTS "${KIV_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "cpp-httplib's header was not found in ${KIV_HTTPLIB_DIR}.\n"
                      "Run scripts/fetch-cpp-httplib first (scripts/build does), or set KIV_HTTPLIB_DIR.")
endif()
add_library(kiv_httplib INTERFACE)
target_include_directories(kiv_httplib SYSTEM INTERFACE "${KIV_HTTPLIB_DIR}")
# No TLS, no compression: plain HTTP on loopback.
if(WIN32)
  target_link_libraries(kiv_httplib INTERFACE ws2_32)
endif()
