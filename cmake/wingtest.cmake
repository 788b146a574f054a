# GoogleTest for the Windows test programs. Debian has no mingw-w64 build of
# it, so the library is compiled here from Debian's googletest source package
# with the cross toolchain, as part of the build tree.
set(VELMO_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows tests")
if(NOT EXISTS "${VELMO_GTEST_SRC}/CMakeLists.txt")
  message(FATAL_ERROR "Windows tests need the googletest sources in ${VELMO_GTEST_SRC} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${VELMO_GTEST_SRC}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  # Our own warning flags are not GoogleTest's: build it with its own.
  set_property(TARGET ${t} PROPERTY COMPILE_OPTIONS "")
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()
