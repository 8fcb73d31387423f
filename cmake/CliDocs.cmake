# The man page (kiv.1.gz) and the bash completion (kiv) of the tool, made
# from the built tool's own --help each time it is linked, so that neither is
# kept in step by hand (cmake/cli_docs.sh reads the help texts). They land in
# the build tree under share/ and are installed with the tool (component
# "tool"). Included by src/CMakeLists.txt right after the kiv target.
# Skipped where the built tool cannot run here (cross builds), where neither
# is used (Windows), and in sanitizer and fuzzer builds: nothing is packaged
# from those, and a sanitizer's report at the tool's exit would fail the link.
if(WIN32 OR CMAKE_CROSSCOMPILING OR KIV_SANITIZE OR KIV_BUILD_FUZZERS)
  return()
endif()

include(GNUInstallDirs)
find_program(KIV_BASH bash REQUIRED)
find_program(KIV_GZIP gzip REQUIRED)

set(KIV_MAN_PAGE ${PROJECT_BINARY_DIR}/share/man/man1/kiv.1)
set(KIV_BASH_COMPLETION ${PROJECT_BINARY_DIR}/share/bash-completion/completions/kiv)
set(_kiv_docs_script ${CMAKE_CURRENT_LIST_DIR}/cli_docs.sh)

add_custom_command(TARGET kiv POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/man/man1
          ${PROJECT_BINARY_DIR}/share/bash-completion/completions
  COMMAND ${KIV_BASH} ${_kiv_docs_script} $<TARGET_FILE:kiv> ${PROJECT_VERSION}
          ${KIV_MAN_PAGE} ${KIV_BASH_COMPLETION}
  # -n: no name or time stamp inside, so the same page gives the same bytes.
  COMMAND ${KIV_GZIP} -9 -n -f ${KIV_MAN_PAGE}
  COMMENT "Writing the kiv man page and bash completion from kiv --help"
  VERBATIM)
# A changed script relinks the tool, which writes both again.
set_property(TARGET kiv APPEND PROPERTY LINK_DEPENDS ${_kiv_docs_script})

install(FILES ${KIV_MAN_PAGE}.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tool)
install(FILES ${KIV_BASH_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        COMPONENT tool)
