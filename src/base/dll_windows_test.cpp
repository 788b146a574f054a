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

TEST(Dll, TextRoundTripsBetweenUTF8AndUTF16) {
  std::string s = "Ethernet — Подключение";
  EXPECT_EQ(UTF8(Wide(s).c_str()), s);
  EXPECT_EQ(UTF8(nullptr), "");
}

}  // namespace
}  // namespace velmo::win
