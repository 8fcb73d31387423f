# Third-party targets for the Windows cross build (cmake/mingw-w64.toolchain.cmake).
#
# find_package cannot see Debian's native packages from inside the MinGW root,
# and putting all of /usr/include on the include path breaks the MinGW headers.
# So this file defines the same target names the native build gets from
# find_package, each exposing only its own headers:
#   SQLite::SQLite3             static library built from SQLite's amalgamation
#                               (scripts/fetch-sqlite-amalgamation)
#   nlohmann_json::nlohmann_json, CLI11::CLI11
#   kiv_fmt                      fmt's headers (its compiled part is built into
#                                kiv_common, src/common/fmt_compiled.cpp)
#   GTest::gtest, GTest::gtest_main   built from Debian's /usr/src/googletest
#   Threads::Threads             the static winpthread the toolchain links anyway

set(KIV_SYSTEM_INCLUDE_DIR "/usr/include"
    CACHE PATH "Where Debian's header-only libraries (nlohmann, fmt, CLI) live")
set(KIV_GOOGLETEST_SOURCE_DIR "/usr/src/googletest/googletest"
    CACHE PATH "GoogleTest's source folder")

# --- SQLite --------------------------------------------------------------
# The same static library as the native build's (cmake/SQLite.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/SQLite.cmake)

# --- Header-only libraries ----------------------------------------------
# Each gets a folder of its own in the build tree holding a link to just its
# header directory.
function(kiv_header_only target subdir)
  set(source "${KIV_SYSTEM_INCLUDE_DIR}/${subdir}")
  if(NOT IS_DIRECTORY "${source}")
    message(FATAL_ERROR "${target}: headers not found at ${source} (see scripts/install-deps)")
  endif()
  set(root "${CMAKE_BINARY_DIR}/third_party/include/${target}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${root}/${subdir}")
    file(CREATE_LINK "${source}" "${root}/${subdir}" COPY_ON_ERROR SYMBOLIC)
  endif()
  add_library(kiv_${target} INTERFACE)
  target_include_directories(kiv_${target} SYSTEM INTERFACE "${root}")
endfunction()

kiv_header_only(nlohmann_json nlohmann)
add_library(nlohmann_json::nlohmann_json ALIAS kiv_nlohmann_json)

kiv_header_only(fmt fmt)

kiv_header_only(CLI11 CLI)
add_library(CLI11::CLI11 ALIAS kiv_CLI11)

# --- Threads -------------------------------------------------------------
if(NOT TARGET Threads::Threads)
  add_library(kiv_threads INTERFACE)
  add_library(Threads::Threads ALIAS kiv_threads)
endif()

# --- GoogleTest ------------------------------------------------------------
if(KIV_BUILD_TESTS)
  if(NOT EXISTS "${KIV_GOOGLETEST_SOURCE_DIR}/src/gtest-all.cc")
    message(FATAL_ERROR "GoogleTest sources not found in ${KIV_GOOGLETEST_SOURCE_DIR} (package libgtest-dev)")
  endif()
  add_library(kiv_gtest STATIC "${KIV_GOOGLETEST_SOURCE_DIR}/src/gtest-all.cc")
  target_include_directories(kiv_gtest SYSTEM PUBLIC "${KIV_GOOGLETEST_SOURCE_DIR}/include")
  target_include_directories(kiv_gtest PRIVATE "${KIV_GOOGLETEST_SOURCE_DIR}")
  target_compile_options(kiv_gtest PRIVATE -w)
  target_link_libraries(kiv_gtest PUBLIC Threads::Threads)
  add_library(GTest::gtest ALIAS kiv_gtest)

  add_library(kiv_gtest_main STATIC "${KIV_GOOGLETEST_SOURCE_DIR}/src/gtest_main.cc")
  target_compile_options(kiv_gtest_main PRIVATE -w)
  target_link_libraries(kiv_gtest_main PUBLIC kiv_gtest)
  add_library(GTest::gtest_main ALIAS kiv_gtest_main)
endif()
