#include "base/dll_windows.h"

#include <gtest/gtest.h>

namespace velmo::win {
namespace {

TEST(Dll, BindsSystemExportsAndReportsMissingOnesAsNull) {
  using Fn = unsigned long(__stdcall*)(void*, unsigned long*, int);
  EXPECT_NE(Bind<Fn>(L"iphlpapi.dll", "GetIpForwardTable"), nullptr);
  EXPECT_EQ(Bind<Fn>(L"iphlpapi.dll", "NoSuchExportAnywhere"), nullptr);
  EXPECT_EQ(Bind<Fn>(L"no-such-library-velmo.dll", "GetIpForwardTable"), nullptr);
  EXPECT_EQ(LibraryAt(ProgramFolder() + L"no-such-library-velmo.dll"), nullptr);
}

TEST(Dll, ProgramPathIsTheFolderAndTheExecutable) {
  std::wstring path = ProgramPath(), folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(path, folder + L"base_test.exe");
}

TEST(Dll, SystemErrorsCarryKindAndCode) {
  Error e = SystemError(ErrcOf(5), "open", 5);  // ERROR_ACCESS_DENIED
  EXPECT_EQ(e.Code(), Errc::Permission);
  EXPECT_TRUE(e.Text().starts_with("open: ")) << e.Text();
  EXPECT_TRUE(e.Text().ends_with("(5)")) << e.Text();
  EXPECT_EQ(ErrcOf(2), Errc::NotFound);    // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(ErrcOf(183), Errc::Exists);    // ERROR_ALREADY_EXISTS
  // The IP Helper's "no such route" and "route exists", which the adapter
  // configuration takes as success on delete and add.
  EXPECT_EQ(ErrcOf(1168), Errc::NotFound);  // ERROR_NOT_FOUND
  EXPECT_EQ(ErrcOf(5010), Errc::Exists);    // ERROR_OBJECT_ALREADY_EXISTS
  EXPECT_EQ(ErrcOf(1234567), Errc::IO);
}

TEST(Dll, SystemTextsEndInTheCodeAndKeepTheSystemsOwnWithAModule) {
  std::string denied = SystemText(5);  // ERROR_ACCESS_DENIED
  EXPECT_TRUE(denied.ends_with(" (5)")) << denied;
  EXPECT_FALSE(denied.starts_with(" (")) << denied;
  EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
  EXPECT_EQ(SystemText(1234567), "error 1234567");
  // A module's own table comes first, but the system's texts are still found.
  EXPECT_EQ(SystemText(5, SystemLibrary(L"winhttp.dll")), denied);
  EXPECT_EQ(SystemError(Errc::IO, "open x", 1234567).Text(), "open x: error 1234567");
}

TEST(Dll, FileErrorsTellApartOnlyWhatTheCallerAsks) {
  struct Case {
    unsigned long err;
    FileErrors tell;
    Errc want;
  };
  const Case cases[] = {
      {2, {}, Errc::NotFound},  // ERROR_FILE_NOT_FOUND
      {3, {.denied = false}, Errc::NotFound},  // ERROR_PATH_NOT_FOUND
      {5, {}, Errc::Permission},  // ERROR_ACCESS_DENIED
      {5, {.denied = false}, Errc::IO},
      {32, {}, Errc::IO},  // ERROR_SHARING_VIOLATION
      {32, {.sharing = true}, Errc::Permission},
      {183, {}, Errc::IO},  // ERROR_ALREADY_EXISTS
      {183, {.exists = true}, Errc::Exists},
      {80, {.exists = true}, Errc::Exists},  // ERROR_FILE_EXISTS
      {87, {.denied = true, .sharing = true, .exists = true}, Errc::IO},  // ERROR_INVALID_PARAMETER
      {1168, {}, Errc::IO},  // ERROR_NOT_FOUND: not a file's absence
  };
  for (const auto& c : cases) EXPECT_EQ(FileErrcOf(c.err, c.tell), c.want) << c.err;
}

TEST(Dll, TextRoundTripsBetweenUTF8AndUTF16) {
  std::string s = "Ethernet — Подключение";
  EXPECT_EQ(UTF8(Wide(s).c_str()), s);
  // With a length: that many units, no terminator looked for or dropped.
  EXPECT_EQ(UTF8(Wide(s).c_str(), 3), "Eth");
  EXPECT_EQ(UTF8(std::wstring_view(Wide(s)).substr(0, 3)), "Eth");
  EXPECT_EQ(UTF8(Wide(s)), s);
  EXPECT_EQ(UTF8(nullptr), "");
}

TEST(Dll, DesktopErrorsTellApartTheirOwnCodesAndKeepTheRestIO) {
  struct Case {
    unsigned long err;
    Errc want;
  };
  const Case cases[] = {
      {2, Errc::NotFound},     // ERROR_FILE_NOT_FOUND
      {126, Errc::NotFound},   // ERROR_MOD_NOT_FOUND
      {183, Errc::Exists},     // ERROR_ALREADY_EXISTS
      {32, Errc::Permission},  // ERROR_SHARING_VIOLATION
      {1920, Errc::Permission},  // ERROR_CANT_ACCESS_FILE
      {123, Errc::Invalid},    // ERROR_INVALID_NAME
      {1629, Errc::Invalid},   // ERROR_DATATYPE_MISMATCH
      {1223, Errc::Cancelled},  // ERROR_CANCELLED
      {258, Errc::Timeout},    // WAIT_TIMEOUT
      {50, Errc::Unsupported},  // ERROR_NOT_SUPPORTED
      // What ErrcOf tells apart for the IP Helper stays IO here.
      {1168, Errc::IO},  // ERROR_NOT_FOUND
      {5010, Errc::IO},  // ERROR_OBJECT_ALREADY_EXISTS
      {13, Errc::IO},    // ERROR_INVALID_DATA
      {1234567, Errc::IO},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopErrcOf(c.err), c.want) << c.err;
  Error e = SystemError("open x", 32);
  EXPECT_EQ(e.Code(), Errc::Permission);
  EXPECT_EQ(e.Text(), SystemError(Errc::Permission, "open x", 32).Text());
}

}  // namespace
}  // namespace velmo::win
