# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
# It builds the PORTABLE packages (cmake/velmo.cmake) and the Windows program
# Velmo.exe (a WIN32 window program); every program links statically. The
# Debian packages it needs are listed in scripts/packages/windows.txt. With
# -DVELMO_TESTS=ON the portable packages' tests become .exe programs
# (*_linux_test.cpp left out, *_windows_test.cpp only here) over a GoogleTest
# compiled from Debian's source package (cmake/wingtest.cmake); a package that
# says NO_WINDOWS_TESTS builds only its *_windows_test.cpp files, and a
# TEST_DEPS entry that is a Linux-only helper (velmo_testing) is left out of
# the link. Winsock is linked directly (libgcrypt's error library imports it
# already); every other system DLL outside kernel32 and advapi32 is bound by
# name (base/dll_windows.h). scripts/wine-tests.sh runs the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The header-only JSON library is shared with the host: expose only its folder.
set(VELMO_HOST_NLOHMANN /usr/include/nlohmann)
# Programs carry their C++ and threads runtimes, so they run without DLLs of
# the toolchain beside them (and under wine from the build folder).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
