# Compiler switches live in INTERFACE targets; every target of the project
# links kiv_warnings, and kiv_sanitizers when KIV_SANITIZE is on.
add_library(kiv_warnings INTERFACE)
if(MSVC)
  target_compile_options(kiv_warnings INTERFACE /W4 $<$<BOOL:${KIV_WERROR}>:/WX>)
else()
  target_compile_options(kiv_warnings INTERFACE
    -Wall -Wextra -Wpedantic
    $<$<BOOL:${KIV_WERROR}>:-Werror>)
endif()

add_library(kiv_sanitizers INTERFACE)
if(KIV_SANITIZE)
  target_compile_options(kiv_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kiv_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

if(KIV_BUILD_FUZZERS)
  # Coverage instrumentation for libFuzzer on every target; the fuzz
  # executables add -fsanitize=fuzzer themselves.
  target_compile_options(kiv_sanitizers INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(kiv_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

add_library(kiv_options INTERFACE)
target_link_libraries(kiv_options INTERFACE kiv_warnings kiv_sanitizers)
