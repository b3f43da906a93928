# talvox_harden(<target>)
#   The program's own code: compiled with the hardening flags when TALVOX_HARDENING is on
#   (cmake/TalvoxOptions.cmake), and an executable linked with them too.
function(talvox_harden target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE ${TALVOX_HARDENING_COMPILE})
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${TALVOX_HARDENING_LINK})
  endif()
endfunction()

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
    talvox_harden(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# talvox_add_gtest(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
#   One GoogleTest executable registered as one CTest test. Its labels choose the phases of
#   scripts/test that run it and what it gets here:
#     unit      no peers (the asan phase runs these); interop: real peers; slow: takes minutes
#     threaded  a unit test of a layer that runs threads of its own (the tsan phase runs these)
#     gui       a test of the window layer: fontconfig's caches are not leaks, Qt (not built
#               with TSan) is not checked for races
#     sipports  its engine listens in the SIP port range 5060-7060: it takes that range while
#               it runs (RESOURCE_LOCK udp_5060_7060) and waits for every system test, whose
#               programs take ports of the range too
#   The target tests_<label> builds every test of a label (tests/CMakeLists.txt).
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
  # A test's own code runs for moments, but optimising its expanded assertions and mocks is most
  # of a tree's compile time: it is built without optimisation, the code it tests as its tree says.
  target_compile_options(${name} PRIVATE ${TALVOX_TEST_OPTIMISATION})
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
  if("gui" IN_LIST A_LABELS)
    # Qt's threads (its D-Bus connection's, which the tray icon starts) run GLib's main loops,
    # whose slice allocator hands blocks from one thread to another under GLib's own locks, which
    # the sanitizers cannot see; GLib then takes its memory from malloc, which they can.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/gui/fontconfig_lsan.supp"
                 "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/gui/qt_tsan.supp"
                 "G_SLICE=always-malloc")
  endif()
  if("sipports" IN_LIST A_LABELS)
    # The system tests' locks are known before the first test is declared (tests/CMakeLists.txt).
    get_property(system_locks GLOBAL PROPERTY TALVOX_SYSTEM_LOCKS)
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK udp_5060_7060 ${system_locks})
  endif()
  foreach(label ${A_LABELS})
    set_property(GLOBAL APPEND PROPERTY TALVOX_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY TALVOX_TESTS_${label} ${name})
  endforeach()
endfunction()

# talvox_test_dir_names(<dir> <var>)
#   The names of the tests talvox_add_test_dir(<dir>) makes, into <var>.
function(talvox_test_dir_names dir var)
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  set(names)
  foreach(t ${tests})
    _talvox_test_name(${dir} ${t} name base)
    list(APPEND names ${name})
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# The test name of a *_test.cpp in tests/<dir> (see talvox_add_test_dir) and its base name.
function(_talvox_test_name dir file name_var base_var)
  string(REPLACE "/" "_" tdir ${dir})
  get_filename_component(base ${file} NAME_WE)
  string(REGEX REPLACE "_test$" "" base ${base})
  if(base STREQUAL tdir OR base MATCHES "^${tdir}_")
    set(${name_var} test_${base} PARENT_SCOPE)
  else()
    set(${name_var} test_${tdir}_${base} PARENT_SCOPE)
  endif()
  set(${base_var} ${base} PARENT_SCOPE)
endfunction()

# talvox_add_test_dir(<dir> DEPS ... [LABELS ...] [TEST_LABELS <regex>=<label>[,<label>]...]
#                     [TIMEOUT s] [SUPPORT_LIBRARY <name>] [SUPPORT_SOURCES ...] [TESTS <var>]
#                     [EXCLUDE <regex>] [SUPPORT_ONLY])
#   <dir> is a folder of tests/. Every *_test.cpp in it becomes its own test executable
#   test_<dir>_<name>, or test_<name> when the name already starts with the folder's (ilbc_test.cpp
#   in ilbc/ gives test_ilbc, crash_report_test.cpp in crash/ test_crash_report). Each gets LABELS
#   (default: unit), the labels of every TEST_LABELS rule whose regex matches its whole <name>
#   (a rule that matches no test is an error, so a renamed test cannot lose its labels), and
#   "slow" when its file name ends in _slow_test.cpp. The .cpp files of <dir>/support/ are
#   compiled once, into one static library linked with DEPS that every test of the folder links:
#   SUPPORT_LIBRARY names it for tests of other folders and benches to link too (SUPPORT_SOURCES
#   adds files to it); without a name it is talvox_test_<dir>_support. TESTS names a variable
#   that receives the names of the tests made. EXCLUDE leaves out the tests whose file name
#   without _test.cpp matches; SUPPORT_ONLY makes the support library alone (for a tree that runs
#   other folders' tests with it).
function(talvox_add_test_dir dir)
  cmake_parse_arguments(A "SUPPORT_ONLY" "TIMEOUT;SUPPORT_LIBRARY;TESTS;EXCLUDE"
                        "DEPS;LABELS;TEST_LABELS;SUPPORT_SOURCES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(root ${PROJECT_SOURCE_DIR}/tests/${dir})
  file(GLOB tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  if(A_SUPPORT_ONLY)
    set(tests)
    set(A_TEST_LABELS)
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${root}/support/*.cpp)
  set(deps ${A_DEPS})
  if(helpers AND NOT A_SUPPORT_LIBRARY)
    string(REPLACE "/" "_" A_SUPPORT_LIBRARY "talvox_test_${dir}_support")
  endif()
  if(A_SUPPORT_LIBRARY)
    add_library(${A_SUPPORT_LIBRARY} STATIC ${helpers} ${A_SUPPORT_SOURCES})
    target_include_directories(${A_SUPPORT_LIBRARY} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${A_SUPPORT_LIBRARY} PUBLIC
                               TALVOX_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
                               TALVOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_link_libraries(${A_SUPPORT_LIBRARY} PUBLIC ${A_DEPS} talvox_test_support)
    list(PREPEND deps ${A_SUPPORT_LIBRARY})
  endif()
  set(made)
  set(unmatched ${A_TEST_LABELS})
  foreach(t ${tests})
    _talvox_test_name(${dir} ${t} name base)
    if(A_EXCLUDE AND base MATCHES "^(${A_EXCLUDE})$")
      continue()
    endif()
    set(labels ${A_LABELS})
    if(base MATCHES "_slow$")
      list(APPEND labels slow)
    endif()
    foreach(rule ${A_TEST_LABELS})
      string(FIND "${rule}" "=" at REVERSE)
      string(SUBSTRING "${rule}" 0 ${at} pattern)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${rule}" ${at} -1 extra)
      if(base MATCHES "^(${pattern})$")
        string(REPLACE "," ";" extra "${extra}")
        list(APPEND labels ${extra})
        list(REMOVE_ITEM unmatched "${rule}")
      endif()
    endforeach()
    talvox_add_gtest(${name} SOURCES ${t} DEPS ${deps} LABELS ${labels}
                     TIMEOUT ${A_TIMEOUT})
    list(APPEND made ${name})
  endforeach()
  if(unmatched)
    message(FATAL_ERROR "tests/${dir}: TEST_LABELS rules that match no test: ${unmatched}")
  endif()
  if(A_TESTS)
    set(${A_TESTS} ${made} PARENT_SCOPE)
  endif()
endfunction()
