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
