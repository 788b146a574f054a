// The process's DLL search once restricted, as the program does first at
// start: a library planted beside the program under a name something loads
// by is no longer found; one loaded by its full path still is.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/dll_windows.h"

namespace velmo::win {
namespace {

namespace fs = std::filesystem;

TEST(DllSearch, APlantedLibraryBesideTheProgramIsNotLoadedByName) {
  const fs::path here = fs::path(ProgramFolder());
  const fs::path planted = here / "velmo-planted.dll";
  std::error_code ec;
  fs::remove(planted, ec);
  fs::copy_file(here / ".." / ".." / "src" / "shell" / "WebView2Loader.dll", planted,
                fs::copy_options::overwrite_existing);
  HMODULE before = LoadLibraryW(L"velmo-planted.dll");
  ASSERT_TRUE(before) << "the stand-in is found beside the program while the search is open";
  FreeLibrary(before);

  EXPECT_TRUE(RestrictDllSearch());
  HMODULE after = LoadLibraryW(L"velmo-planted.dll");
  EXPECT_FALSE(after) << "found by name after the restriction";
  if (after) FreeLibrary(after);
  EXPECT_TRUE(LibraryAt(planted.wstring())) << "by its full path";
}

}  // namespace
}  // namespace velmo::win
