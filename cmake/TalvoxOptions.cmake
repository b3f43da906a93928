# Warnings, sanitizers and fuzzing switches shared by every target.
set(TALVOX_SANITIZER "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
option(TALVOX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

add_compile_options(-Wall -Wextra)
# scripts/build turns this on in the trees the checks build (release, asan, tsan), so a warning
# stops the build there; off by default for builds with other compilers than the checked ones.
option(TALVOX_WERROR "Treat compiler warnings as errors" OFF)
if(TALVOX_WERROR)
  add_compile_options(-Werror)
endif()

# lld links the many test executables several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TALVOX_HAVE_LLD)
if(TALVOX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(TALVOX_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TALVOX_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TALVOX_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TALVOX_SANITIZER must be empty, 'address' or 'thread'")
endif()

if(TALVOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVOX_FUZZ needs clang")
  endif()
  # Every library is built with coverage instrumentation so that the fuzzers see inside it.
  # An undefined-behaviour report ends the run like a crash, so the fuzzer keeps its input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
