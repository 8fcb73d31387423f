# `cpack` in the build directory makes the Debian package
# kiv_<version>_<arch>.deb from the install rules of the "tool" component:
# /usr/bin/kiv, its man page and its bash completion (the libraries, headers
# and CMake package stay with `cmake --install`). The tool links libstdc++
# statically and carries SQLite, so it needs the C library only; the
# dependency line comes from dpkg-shlibdeps when it is there.
if(WIN32 OR APPLE OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(KIV_PACKAGE_MAINTAINER "kiv maintainers <kiv@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "messaging and supervision for the AI coding agents of one machine")
set(CPACK_PACKAGE_DESCRIPTION
    "kiv lets the Claude Code sessions of one machine send each other messages that are\n"
    "never lost or shown twice, lists them with their state, stops them, and checks\n"
    "the workspace they share. It brings Claude Code hooks that deliver the messages\n"
    "to a session and a Model Context Protocol server with the same tools.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
find_program(KIV_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KIV_FILE file)
if(KIV_DPKG_SHLIBDEPS AND KIV_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

include(CPack)
