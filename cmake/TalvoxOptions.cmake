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

# The program as Debian builds the programs it ships: the hardening flags dpkg-buildflags gives
# with every hardening feature on (stack protector, _FORTIFY_SOURCE, format checks, read-only
# relocations bound at start: -z relro -z now; Debian's compiler makes position-independent
# executables by itself). On by default in a tree built for release, as a plain `cmake` configure
# is (RelWithDebInfo) and as scripts/build's release tree, which the package is made from, so that
# no package of an unhardened program is made unasked; off by default in the debug and sanitizer
# trees. Optimisation and debug information stay as the tree says, and the source and build
# folders are written "." and "build" into the objects, so that the program's bytes do not depend
# on where the trees lie.
# Only the program's own sources take the compile flags (talvox_harden): the tests are built
# without optimisation, and _FORTIFY_SOURCE needs it.
set(hardening_default OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND TALVOX_SANITIZER STREQUAL ""
   AND NOT TALVOX_FUZZ)
  set(hardening_default ON)
endif()
option(TALVOX_HARDENING "Build the program with Debian's hardening flags (dpkg-buildflags)"
       ${hardening_default})
set(TALVOX_HARDENING_COMPILE)
set(TALVOX_HARDENING_LINK)
if(TALVOX_HARDENING)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            dpkg-buildflags --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(failed)
      message(FATAL_ERROR "TALVOX_HARDENING needs dpkg-buildflags (package dpkg-dev, which "
                          "scripts/setup-deps installs), or -DTALVOX_HARDENING=OFF: ${why}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g|O|ffile-prefix-map=|fdebug-prefix-map=)")
    if(kind STREQUAL "LDFLAGS")
      list(APPEND TALVOX_HARDENING_LINK ${flags})
    else()
      list(APPEND TALVOX_HARDENING_COMPILE ${flags})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES TALVOX_HARDENING_COMPILE)
  # The last matching map wins: the build tree (which may lie inside the source tree) is "build".
  list(APPEND TALVOX_HARDENING_COMPILE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
       "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
  message(STATUS "Hardening: ${TALVOX_HARDENING_COMPILE} ${TALVOX_HARDENING_LINK}")
endif()
