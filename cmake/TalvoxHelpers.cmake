# talvox_add_library(<name> [DIR <dir>] [RECURSE] [DEPS ...] [PKG ...] [EXCLUDE <regex>])
#   A static library from the .cpp/.c files of a directory (globbed, so adding a file needs no
#   CMake edit). Include paths: the project's src/ is the include root ("ptlib/pstring.h").
function(talvox_add_library name)
  cmake_parse_arguments(A "RECURSE" "DIR;EXCLUDE" "DEPS;PKG" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  endif()
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TALVOX_LIBS ${name})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# talvox_add_gtest(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
#   One GoogleTest executable registered as one CTest test.
function(talvox_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} talvox_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  if(TARGET talvox_test_pch)
    # Position-independent like the Qt tests, so that one precompiled header serves them all.
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM talvox_test_pch)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TALVOX_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
                                             TALVOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  # The peers and network tools the tests start (kamailio, kamcmd, stund, nft, sysctl) live in
  # /usr/sbin, which is not on an ordinary user's PATH.
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT_MODIFICATION "PATH=path_list_append:/usr/sbin")
endfunction()

# talvox_add_test_dir(<dir> DEPS ... [LABELS ...] [TIMEOUT s] [SUPPORT_LIBRARY <name>]
#                     [SUPPORT_SOURCES ...] [TESTS <var>])
#   <dir> is a folder of tests/. Every *_test.cpp in it becomes its own test executable
#   test_<dir>_<name>, or test_<name> when the name already starts with the folder's (ilbc_test.cpp
#   in ilbc/ gives test_ilbc, crash_report_test.cpp in crash/ test_crash_report); a file whose
#   name ends in _slow_test.cpp also gets the label "slow". The .cpp files of <dir>/support/ are
#   compiled into each test, or with SUPPORT_LIBRARY into one static library of that name, linked
#   with DEPS, that tests of other folders and benches may link too (SUPPORT_SOURCES adds files
#   to it). TESTS names a variable that receives the names of the tests made.
function(talvox_add_test_dir dir)
  cmake_parse_arguments(A "" "TIMEOUT;SUPPORT_LIBRARY;TESTS" "DEPS;LABELS;SUPPORT_SOURCES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(root ${PROJECT_SOURCE_DIR}/tests/${dir})
  file(GLOB tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${root}/support/*.cpp)
  set(deps ${A_DEPS})
  if(A_SUPPORT_LIBRARY)
    add_library(${A_SUPPORT_LIBRARY} STATIC ${helpers} ${A_SUPPORT_SOURCES})
    target_include_directories(${A_SUPPORT_LIBRARY} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${A_SUPPORT_LIBRARY} PUBLIC
                               TALVOX_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
                               TALVOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_link_libraries(${A_SUPPORT_LIBRARY} PUBLIC ${A_DEPS} talvox_test_support)
    set(helpers)
    list(PREPEND deps ${A_SUPPORT_LIBRARY})
  endif()
  string(REPLACE "/" "_" tdir ${dir})
  set(made)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" base ${base})
    set(labels ${A_LABELS})
    if(base MATCHES "_slow$")
      list(APPEND labels slow)
    endif()
    if(base STREQUAL tdir OR base MATCHES "^${tdir}_")
      set(name test_${base})
    else()
      set(name test_${tdir}_${base})
    endif()
    talvox_add_gtest(${name} SOURCES ${t} ${helpers} DEPS ${deps} LABELS ${labels}
                     TIMEOUT ${A_TIMEOUT})
    list(APPEND made ${name})
  endforeach()
  if(A_TESTS)
    set(${A_TESTS} ${made} PARENT_SCOPE)
  endif()
endfunction()
