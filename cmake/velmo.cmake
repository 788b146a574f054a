# velmo_package(NAME [PORTABLE] [NO_WINDOWS_TESTS] [SEPARATE_TESTS] [DEPS libs...]
#               [TEST_DEPS libs...] [EXCLUDE files...] [ROOMS folders...])
#
# Builds the .cpp files of the calling folder into the static library
# velmo_NAME (headers are included as "NAME/file.h" from src/). Files ending in
# _linux.cpp are built only for Linux and _windows.cpp only for Windows;
# *_test.cpp files become the test program NAME_test. PORTABLE packages are the
# ones also compiled by the Windows cross build; others are skipped there.
# Their tests are built for Windows too (and run under wine), unless
# NO_WINDOWS_TESTS says they still need adapters that Windows lacks.
# EXCLUDE leaves out files of the folder (one platform's library binding).
# With VELMO_UNITY, files that define a record's JSON (VELMO_JSON) come first
# in their combined units, before files that use it; SEPARATE_TESTS keeps the
# test files apart, for test files that share file-local helper names.
# ROOMS names sub-folders of a large package (headers "NAME/ROOM/file.h"; a
# room within a room is named by its path, "live/watchers"): their .cpp files
# join the one library, and each room's *_test.cpp files make the test
# program NAME_ROOM_test (the path's "/" as "_"). The variable NAME_TESTS lists the
# package's test programs for the caller; the target NAME_tests builds them
# and their tests carry the label NAME.
function(velmo_package name)
  cmake_parse_arguments(P "PORTABLE;NO_WINDOWS_TESTS;SEPARATE_TESTS" "" "DEPS;TEST_DEPS;EXCLUDE;ROOMS" ${ARGN})
  if(WIN32 AND NOT P_PORTABLE)
    return()
  endif()
  set(all_srcs)
  set(programs)
  foreach(room "" ${P_ROOMS})
    if(room STREQUAL "")
      set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
      set(program ${name}_test)
    else()
      set(dir "${CMAKE_CURRENT_SOURCE_DIR}/${room}")
      string(REPLACE "/" "_" room_name "${room}")
      set(program ${name}_${room_name}_test)
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
    foreach(f ${P_EXCLUDE})
      list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endforeach()
    set(tests ${srcs})
    list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
    list(FILTER srcs EXCLUDE REGEX "_fuzz\\.cpp$")
    list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
    if(WIN32)
      list(FILTER srcs EXCLUDE REGEX "_linux\\.cpp$")
      list(FILTER tests EXCLUDE REGEX "_linux_test\\.cpp$")
    else()
      list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
      list(FILTER tests EXCLUDE REGEX "_windows_test\\.cpp$")
    endif()
    list(APPEND all_srcs ${srcs})
    if(tests)
      list(APPEND programs ${program})
      set(tests_${program} ${tests})
    endif()
  endforeach()
  set(srcs ${all_srcs})
  if(VELMO_UNITY)
    velmo_json_first(srcs)
  endif()
  add_library(velmo_${name} STATIC ${srcs})
  target_include_directories(velmo_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(velmo_${name} PUBLIC ${P_DEPS} Threads::Threads)
  if(WIN32 AND P_NO_WINDOWS_TESTS)
    set(programs)
  endif()
  if(VELMO_TESTS AND programs)
    if(WIN32)
      # A test helper with only a Linux form (namespaces, processes) is not
      # part of the Windows build; tests that need it are _linux_test files.
      set(deps)
      foreach(d ${P_TEST_DEPS})
        if(d MATCHES "^velmo_")
          list(APPEND deps "$<TARGET_NAME_IF_EXISTS:${d}>")
        else()
          list(APPEND deps "${d}")
        endif()
      endforeach()
      set(P_TEST_DEPS ${deps})
    endif()
    foreach(program ${programs})
      add_executable(${program} ${tests_${program}})
      if(P_SEPARATE_TESTS)
        set_target_properties(${program} PROPERTIES UNITY_BUILD OFF)
      endif()
      target_link_libraries(${program} PRIVATE velmo_${name} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(VELMO_TEST_OPTIMIZE)
        target_compile_options(${program} PRIVATE ${VELMO_TEST_OPTIMIZE})
      endif()
      if(VELMO_GCC12_O3)
        target_compile_options(${program} PRIVATE
          "$<$<CONFIG:Release>:-Wno-restrict;-Wno-array-bounds;-Wno-maybe-uninitialized;-Wno-stringop-overflow;-Wno-stringop-overread>")
      endif()
      if(name IN_LIST VELMO_TESTS_ELSEWHERE)
        # Run in another tree (the sanitizers'): not built by default here,
        # and no entry of this tree's ctest.
        set_target_properties(${program} PROPERTIES EXCLUDE_FROM_ALL ON)
        continue()
      endif()
      string(REGEX REPLACE "_test$" "" test_name ${program})
      add_test(NAME ${test_name} COMMAND ${program} --gtest_color=no)
      set_tests_properties(${test_name} PROPERTIES TIMEOUT 600 LABELS ${name})
    endforeach()
    # One target and one label for all of a package's test programs, its
    # rooms' among them.
    add_custom_target(${name}_tests)
    add_dependencies(${name}_tests ${programs})
  else()
    set(programs)
  endif()
  set(${name}_TESTS ${programs} PARENT_SCOPE)
endfunction()

# velmo_json_first(LIST_VAR): the files of the list that define a record's
# JSON functions first, the rest after, each part in its order. A file that
# calls ToJSON<T> before the unit reaches T's definitions would otherwise
# instantiate the undefined template.
function(velmo_json_first var)
  set(defs)
  set(rest)
  foreach(f ${${var}})
    file(STRINGS "${f}" hit REGEX "^VELMO_JSON\\(" LIMIT_COUNT 1)
    if(hit)
      list(APPEND defs "${f}")
    else()
      list(APPEND rest "${f}")
    endif()
  endforeach()
  set(${var} ${defs} ${rest} PARENT_SCOPE)
endfunction()

# velmo_tool(NAME SOURCES... DEPS libs...): a harness program under tools/.
function(velmo_tool name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32)
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} Threads::Threads)
endfunction()

# velmo_e2e_test(NAME SOURCES files... LIBS libs... [REQUIRES targets...]
#                [NEEDS targets...] [LANE lock] [COST n] [NO_UNITY])
#
# An end-to-end scenario of tests/: the program NAME_test runs as root in
# network namespaces against velmo-sim, which it starts around itself; the
# simulator's path and the folder's scenario.json are compiled in, and the
# simulator's control calls (session_e2e's simctl.cpp) join SOURCES. Nothing
# is built without the tests, on Windows, or when a target of REQUIRES (or
# the simulator) is missing. NEEDS names other programs the scenario runs.
# A run is mostly waiting on the simulator's and the session's timers: it
# goes beside the other tests and starts among the first (COST, 100 unless
# told: ctest starts tests in decreasing cost). LANE runs it one at a time
# with the other runs of that lane (a RESOURCE_LOCK), so that no more than
# two of them and the learn run share the machine, as the session's health
# probes time out after half a second. NO_UNITY keeps its files in units of
# their own.
function(velmo_e2e_test name)
  cmake_parse_arguments(P "NO_UNITY" "LANE;COST" "SOURCES;LIBS;REQUIRES;NEEDS" ${ARGN})
  if(WIN32 OR NOT VELMO_TESTS OR NOT TARGET velmo-sim)
    return()
  endif()
  foreach(t ${P_REQUIRES})
    if(NOT TARGET ${t})
      return()
    endif()
  endforeach()
  if(NOT TARGET PkgConfig::VELMO_E2E_HTTPLIB)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VELMO_E2E_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  set(shared "${PROJECT_SOURCE_DIR}/tests/session_e2e")
  add_executable(${name}_test ${P_SOURCES} "${shared}/simctl.cpp")
  if(P_NO_UNITY)
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD OFF)
  endif()
  target_include_directories(${name}_test PRIVATE "${shared}" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name}_test PRIVATE ${P_LIBS} PkgConfig::VELMO_E2E_HTTPLIB GTest::gtest Threads::Threads)
  target_compile_definitions(${name}_test PRIVATE
    VELMO_SIM_PATH="$<TARGET_FILE:velmo-sim>"
    VELMO_E2E_SCENARIO="${CMAKE_CURRENT_SOURCE_DIR}/scenario.json")
  add_dependencies(${name}_test velmo-sim ${P_NEEDS})
  add_test(NAME ${name} COMMAND ${name}_test --gtest_color=no)
  if(NOT P_COST)
    set(P_COST 100)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 COST ${P_COST})
  if(P_LANE)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${P_LANE})
  endif()
endfunction()
