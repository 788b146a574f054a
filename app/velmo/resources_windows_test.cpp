// Velmo.exe's resources as the system reads them: the manifest, the icon
// in each size, the version information, and the WebView2 bootstrapper
// exactly when the build was given it (VELMO_WEBVIEW2_SETUP).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/dll_windows.h"
#include "desktop/core/version.h"
#include "velmo/bootstrapper_windows.h"

namespace velmo::startup {
namespace {

struct Exe {
  HMODULE m = ::LoadLibraryExW((win::ProgramFolder() + L"Velmo.exe").c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Exe() {
    if (m) ::FreeLibrary(m);
  }
  // type: RT_MANIFEST (24), RT_GROUP_ICON (14), RT_ICON (3), RT_VERSION (16),
  // RT_RCDATA (10)
  std::string Resource(int type, int id) const {
    HRSRC r = ::FindResourceW(m, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
    if (!r) return {};
    HGLOBAL g = ::LoadResource(m, r);
    return std::string(static_cast<const char*>(::LockResource(g)), ::SizeofResource(m, r));
  }
};

TEST(Resources, ManifestIconAndVersion) {
  Exe exe;
  ASSERT_TRUE(exe.m) << "Velmo.exe beside the test";

  std::string manifest = exe.Resource(24, 1);
  for (const char* part : {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2<",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                           "level=\"asInvoker\""})
    EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;

  // The icon's group: one image per size, 256 written as 0.
  std::string group = exe.Resource(14, 1);
  ASSERT_GE(group.size(), 6u);
  WORD count = 0;
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    auto w = static_cast<unsigned char>(group[6 + 14 * i]);
    sizes.push_back(w ? w : 256);
    WORD id = 0;
    std::memcpy(&id, group.data() + 6 + 14 * i + 12, 2);
    EXPECT_EQ(exe.Resource(3, id).substr(1, 3), "PNG") << "image " << id;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));

  // The fixed version block matches the program's version.
  std::string info = exe.Resource(16, 1);
  const DWORD sig = 0xFEEF04BD;
  auto at = info.find(std::string(reinterpret_cast<const char*>(&sig), 4));
  ASSERT_NE(at, std::string::npos);
  VS_FIXEDFILEINFO fixed{};
  ASSERT_GE(info.size(), at + sizeof fixed);
  std::memcpy(&fixed, info.data() + at, sizeof fixed);
  std::string v = std::to_string(HIWORD(fixed.dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed.dwFileVersionMS)) +
                  "." + std::to_string(HIWORD(fixed.dwFileVersionLS));
  EXPECT_EQ(v, desktop::kVersion);
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(Resources, TheBootstrapperExactlyWhenTheBuildWasGivenIt) {
  Exe exe;
  ASSERT_TRUE(exe.m);
  const std::string carried = exe.Resource(10, kBootstrapperResource);
  const std::string given = VELMO_WEBVIEW2_SETUP_FILE;
  if (given.empty()) {
    EXPECT_EQ(carried.size(), 0u) << "no Microsoft binary without the build's option";
    return;
  }
  std::ifstream in(given, std::ios::binary);
  ASSERT_TRUE(in) << given;
  EXPECT_EQ(carried, std::string(std::istreambuf_iterator<char>(in), {}));
}

// The version the update reads from a program's bytes is the one Windows
// reads from its version resource.
TEST(Resources, TheCarriedVersionIsTheOneWindowsReads) {
  const std::wstring path = win::ProgramFolder() + L"Velmo.exe";
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "Velmo.exe beside the test";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof *fixed);
  const std::string windows = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(windows, std::string(desktop::kVersion) + ".0");

  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string bytes;
  char buf[1 << 16];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  ::CloseHandle(h);
  auto carried = desktop::CarriedVersion(bytes);
  ASSERT_TRUE(carried) << carried.error().Text();
  EXPECT_EQ(*carried, windows);
}

}  // namespace
}  // namespace velmo::startup
