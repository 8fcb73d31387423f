# Installation: the kiv tool, the static libraries kiv_common, kiv_commands
# and kiv_agent with their public headers, and a CMake package, so that a
# C++ agent can
#
#   find_package(kiv REQUIRED)
#   target_link_libraries(agent PRIVATE kiv::commands)   # or kiv::common
#   target_link_libraries(agent PRIVATE kiv::agent)      # the receiving side
#
# and call the commands directly instead of spawning the tool.
#
# Layout under the prefix:
#   bin/kiv, share/man/man1/kiv.1.gz, share/bash-completion/completions/kiv
#     (component "tool": what the Debian package holds, cmake/Package.cmake)
#   lib/libkiv_common.a, lib/libkiv_commands.a, lib/libkiv_agent.a,
#     lib/libkiv_sqlite3.a (SQLite from its amalgamation; absent with
#     KIV_SYSTEM_SQLITE)
#   include/kiv/common/*.hpp, include/kiv/kiv/*.hpp   (#include "kiv/send.hpp"),
#     include/kiv/agent/*.hpp   (#include "agent/ring.hpp")
#   lib/cmake/kiv/kivConfig.cmake, kivConfigVersion.cmake, kivTargets*.cmake
#
# The libraries are static, so their private dependencies (fmt, nlohmann_json)
# stay in their link interface; the package looks those up with
# find_dependency. The package is only offered when every such dependency is
# an installed package: a build that compiles a dependency itself (the MinGW
# cross build compiles SQLite) installs the tool, the libraries and the
# headers, but no CMake package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kiv"
    CACHE STRING "Where the kiv CMake package is installed, relative to the prefix")

# Must match the INSTALL_INTERFACE include directory of the libraries
# (src/CMakeLists.txt).
set(_kiv_include_dir include/kiv)

install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# The tool is installed stripped: its debug information (most of its size in
# a RelWithDebInfo build) stays in the build tree's bin/kiv, which debuggers
# and the tests use. `cmake --install --strip` does the same for the
# libraries; the Debian package strips everything (CPACK_STRIP_FILES).
if(CMAKE_STRIP)
  install(CODE "
    set(_kiv_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kiv${CMAKE_EXECUTABLE_SUFFIX}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${_kiv_installed}\" RESULT_VARIABLE _kiv_strip_status)
    if(NOT _kiv_strip_status EQUAL 0)
      message(FATAL_ERROR \"cannot strip \${_kiv_installed}\")
    endif()"
    COMPONENT tool)
endif()

if(KIV_HUB)
  # The program kiv hands `kiv hub join|status|run` to, and the bridge as a
  # systemd user service.
  install(TARGETS kiv-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/kiv-hub.service DESTINATION lib/systemd/user COMPONENT tool)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/agent/
        DESTINATION ${_kiv_include_dir}/agent
        FILES_MATCHING PATTERN "*.hpp")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/common/
        DESTINATION ${_kiv_include_dir}/common
        FILES_MATCHING PATTERN "*.hpp")
# The tool's own headers (src/cli/) are not part of the library.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/kiv/
        DESTINATION ${_kiv_include_dir}/kiv
        FILES_MATCHING PATTERN "*.hpp")

# Package that provides each namespace found in the libraries' link interface.
set(_kiv_dependency_packages
  "SQLite=SQLite3"
  "fmt=fmt"
  "nlohmann_json=nlohmann_json"
  "Threads=Threads"
  "CLI11=CLI11")

# Collects the find_dependency() lines for the package config into `out_var`;
# sets `ok_var` to FALSE when a dependency cannot be found by a consumer.
function(_kiv_collect_dependencies out_var ok_var)
  set(lines "")
  set(ok TRUE)
  set(seen "")
  set(in_tree "")
  foreach(target IN LISTS _kiv_installed_libraries)
    get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      # Private dependencies of a static library appear as $<LINK_ONLY:name>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(NOT lib MATCHES "^([A-Za-z0-9_]+)::")
        continue()
      endif()
      set(namespace "${CMAKE_MATCH_1}")
      if(namespace STREQUAL "kiv" OR namespace IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${namespace}")

      set(real "${lib}")
      if(TARGET ${lib})
        get_target_property(aliased ${lib} ALIASED_TARGET)
        if(aliased)
          set(real "${aliased}")
        endif()
        get_target_property(imported ${real} IMPORTED)
        if(NOT imported AND real IN_LIST _kiv_installed_libraries)
          continue()  # installed with the package (SQLite built from the amalgamation)
        endif()
        if(NOT imported)
          list(APPEND in_tree "${lib}")
          set(ok FALSE)
          continue()
        endif()
      endif()

      set(package "")
      foreach(entry IN LISTS _kiv_dependency_packages)
        if(entry MATCHES "^${namespace}=(.*)$")
          set(package "${CMAKE_MATCH_1}")
        endif()
      endforeach()
      if(package STREQUAL "")
        message(WARNING "kiv: no package is known for ${lib}; the installed CMake package "
                        "will not find it (extend _kiv_dependency_packages in ${CMAKE_CURRENT_FUNCTION_LIST_FILE})")
        continue()
      endif()
      string(APPEND lines "find_dependency(${package})\n")
    endforeach()
  endforeach()
  if(in_tree)
    list(JOIN in_tree ", " in_tree)
    message(STATUS "kiv: no CMake package is installed (built in this tree: ${in_tree})")
  endif()
  set(${out_var} "${lines}" PARENT_SCOPE)
  set(${ok_var} ${ok} PARENT_SCOPE)
endfunction()

# The static libraries installed; SQLite's when it is built here.
set(_kiv_installed_libraries kiv_common kiv_commands kiv_agent)
if(TARGET kiv_sqlite3)
  list(APPEND _kiv_installed_libraries kiv_sqlite3)
  set_target_properties(kiv_sqlite3 PROPERTIES EXPORT_NAME sqlite3)
endif()

_kiv_collect_dependencies(KIV_FIND_DEPENDENCIES _kiv_package_ok)

set_target_properties(kiv_common PROPERTIES EXPORT_NAME common)
set_target_properties(kiv_commands PROPERTIES EXPORT_NAME commands)
set_target_properties(kiv_agent PROPERTIES EXPORT_NAME agent)

if(NOT _kiv_package_ok)
  install(TARGETS ${_kiv_installed_libraries} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  return()
endif()

# The build-option targets sit in the libraries' link interface as
# $<LINK_ONLY:...>, so they travel with the package. Consumers receive only
# their link options (the sanitizer runtime of a KIV_SANITIZE build), never
# the project's warning switches.
set_target_properties(kiv_options PROPERTIES EXPORT_NAME internal_options)
set_target_properties(kiv_warnings PROPERTIES EXPORT_NAME internal_warnings)
set_target_properties(kiv_sanitizers PROPERTIES EXPORT_NAME internal_sanitizers)

install(TARGETS ${_kiv_installed_libraries} kiv_options kiv_warnings kiv_sanitizers
        EXPORT kivTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT kivTargets
        NAMESPACE kiv::
        DESTINATION ${KIV_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/kivConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kivConfig.cmake
  INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may break the interface.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
          ${CMAKE_CURRENT_BINARY_DIR}/kivConfig.cmake
          ${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${KIV_INSTALL_CMAKEDIR})
