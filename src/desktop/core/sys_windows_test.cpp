/*
 * Checks the Windows helpers beneath the adapter against the live system: registry keys, the
 * policy store on top of them, known folders and error codes. Registry cases write below a key of
 * their own in the current user's hive, while the adapter keeps its policy under the local
 * machine. Each case makes its own key, so they can run in any order.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/winreg_windows.h"

namespace velmo::desktop::win {
using namespace velmo::win;
namespace {

// A key of the test's own under the user's hive, removed at the end.
struct TestKey {
  // The process id and the tick count keep runs at the same time, or one after another, from
  // sharing a key.
  std::string path = Cat("Software\\VelmoTest\\", GetCurrentProcessId(), "-", GetTickCount64());
  // Runs as well when an ASSERT leaves the test early. Deleting a tree that is already gone
  // succeeds, so a test may also remove it itself.
  ~TestKey() { (void)DeleteTree(Root::CurrentUser, path); }
};

TEST(Registry, ValuesByType) {
  TestKey t;
  // TestKey only makes up a path; nothing exists until Create, which makes the parent keys of
  // Inner too.
  EXPECT_EQ(Key::Open(Root::CurrentUser, t.path, false).error().Code(), Errc::NotFound);
  auto k = Key::Create(Root::CurrentUser, t.path + "\\Inner");
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_TRUE(k->SetString("Name", "Игры \"Velmo\""));
  ASSERT_TRUE(k->SetDWord("Size", 427552));
  ASSERT_TRUE(k->SetString("Empty", ""));

  auto r = Key::Open(Root::CurrentUser, t.path + "\\inner", false);  // keys ignore case
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->String("Name").value(), "Игры \"Velmo\"");
  EXPECT_EQ(r->String("Empty").value(), "");
  EXPECT_EQ(r->DWord("Size").value(), 427552u);
  // No conversion between types: a value that exists with the other type is Invalid, which callers
  // can tell from NotFound.
  EXPECT_EQ(r->String("Size").error().Code(), Errc::Invalid);
  EXPECT_EQ(r->DWord("Name").error().Code(), Errc::Invalid);
  EXPECT_EQ(r->String("Missing").error().Code(), Errc::NotFound);
  EXPECT_EQ(r->DWord("Missing").error().Code(), Errc::NotFound);

  // A string stored without its terminator reads whole.
  HKEY raw = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Wide(t.path + "\\Inner").c_str(), 0, KEY_SET_VALUE, &raw), ERROR_SUCCESS);
  // Writes 6 bytes, three characters of 2 bytes, without the closing zero that REG_SZ data
  // normally carries. The raw call is used to leave it out.
  ASSERT_EQ(RegSetValueExW(raw, L"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"abc"), 3 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  RegCloseKey(raw);
  EXPECT_EQ(r->String("Bare").value(), "abc");

  ASSERT_TRUE(k->Delete("Name"));
  EXPECT_TRUE(k->Delete("Name")) << "a missing value counts as deleted";
  // r is a second handle to the same key, opened before the deletion, and sees it at once.
  EXPECT_EQ(r->String("Name").error().Code(), Errc::NotFound);

  ASSERT_TRUE(DeleteTree(Root::CurrentUser, t.path));
  EXPECT_EQ(Key::Open(Root::CurrentUser, t.path, false).error().Code(), Errc::NotFound);
  EXPECT_TRUE(DeleteTree(Root::CurrentUser, t.path));
}

TEST(Registry, PolicyStore) {
  TestKey t;
  auto p = NewRegistryPolicy(Root::CurrentUser, t.path + "\\Policy");
  // No key yet: nothing to read, nothing to delete.
  EXPECT_EQ(p->Get("DOMaxBackgroundDownloadBandwidth").error().Code(), Errc::NotFound);
  EXPECT_TRUE(p->Delete("DOMaxBackgroundDownloadBandwidth"));
  // Set creates the missing key by itself; the reads and the deletion before it did not need one.
  ASSERT_TRUE(p->Set("DOMaxBackgroundDownloadBandwidth", 256));
  EXPECT_EQ(p->Get("DOMaxBackgroundDownloadBandwidth").value(), 256u);
  // A value of another type is not a number of ours.
  auto k = Key::Open(Root::CurrentUser, t.path + "\\Policy", true);
  ASSERT_TRUE(k);
  // The text looks like a number on purpose: it must still be refused and not parsed.
  ASSERT_TRUE(k->SetString("Other", "256"));
  EXPECT_EQ(p->Get("Other").error().Code(), Errc::Invalid);
  ASSERT_TRUE(p->Delete("DOMaxBackgroundDownloadBandwidth"));
  EXPECT_EQ(p->Get("DOMaxBackgroundDownloadBandwidth").error().Code(), Errc::NotFound);
}

TEST(KnownFolders, Documents) {
  std::string docs = KnownDocuments();
  ASSERT_FALSE(docs.empty());
  // docs is UTF-8, while a path made from a narrow string on Windows would be read in the system's
  // code page, so it is widened first.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(Wide(docs)))) << docs;
  EXPECT_EQ(KnownFolder("not a guid"), "");
}

TEST(SystemError, CodeAndText) {
  // ERROR_FILE_NOT_FOUND is 2, the number expected in brackets at the end of the text.
  Error e = SystemError("open x", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(e.Code(), Errc::NotFound);
  EXPECT_TRUE(e.Text().starts_with("open x: ")) << e.Text();
  EXPECT_TRUE(e.Text().ends_with("(2)")) << e.Text();
  EXPECT_EQ(SystemError("x", ERROR_ACCESS_DENIED).Code(), Errc::Permission);
}

}  // namespace
}  // namespace velmo::desktop::win
