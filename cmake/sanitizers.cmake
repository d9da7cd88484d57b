# SPDX-License-Identifier: MIT
# Sanitizers for the whole build. A fuzzer build instruments every object for
# libFuzzer's coverage as well, and adds the address and undefined-behaviour
# checks unless WPG_SANITIZE names others.
set(_wpg_sanitizers "${WPG_SANITIZE}")
if(WPG_BUILD_FUZZERS AND NOT _wpg_sanitizers)
  set(_wpg_sanitizers address,undefined)
endif()
if(_wpg_sanitizers)
  add_compile_options(-fsanitize=${_wpg_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_wpg_sanitizers})
endif()
if(WPG_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "WPG_BUILD_FUZZERS needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
