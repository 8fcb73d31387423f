# Precompiled headers. The large header-only libraries (GoogleTest, nlohmann
# json, fmt's headers) and the standard headers nearly every file includes
# are parsed once per target instead of once per file.
#
#   kiv_precompile(target)                 the headers every library file uses
#   kiv_precompile(target JSON)            ... and nlohmann json
#   kiv_precompile(target JSON TESTS)      ... and GoogleTest
#   kiv_precompile(target REUSE_FROM t)    t's precompiled headers, unchanged
#                                          (t must be built with the same flags)
#
# CLI11 stays out: its headers define objects at namespace scope (the
# validators), which would then be compiled, and constructed at start-up, in
# every file of the tool instead of the few that parse options.
#
# KIV_PCH=OFF builds without them, which shows a file that compiles only
# because the precompiled headers include what it forgot to.
option(KIV_PCH "Precompile the headers the files of each target share" ON)

set(KIV_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
  <optional> <string> <string_view> <utility> <vector>
  <fmt/format.h>)

function(kiv_precompile target)
  if(NOT KIV_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "JSON;TESTS" "REUSE_FROM" "")
  if(arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE_FROM})
    return()
  endif()
  set(headers ${KIV_PCH_HEADERS})
  if(arg_JSON)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(arg_TESTS)
    list(APPEND headers <gtest/gtest.h> <fstream> <sstream> <thread>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
