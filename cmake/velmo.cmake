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
# package's test programs for the caller.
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
      set_tests_properties(${test_name} PROPERTIES TIMEOUT 600)
    endforeach()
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
