// Owners and access lists as the system hands them over, read into grants,
// and the check and the folder of the administrators on this system's files
// (wine keeps no rights of its own on its files: every file there is its
// user's, with full control, as a folder a standard user made would be).
#include "base/access_windows.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/dll_windows.h"

namespace velmo::win {
namespace {

namespace fs = std::filesystem;

bool OthersWrite(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) << sddl;
  ObjectRights r = RightsOf(sd);
  LocalFree(sd);
  return OthersCanWrite(r.ownerAdmin, r.grants);
}

TEST(AdminsOnly, TheListsAsTheSystemWritesThem) {
  struct Case {
    const wchar_t* sddl;
    bool others;
  } cases[] = {
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false},
      // The installer service is an administrator.
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:(A;;FA;;;S-1-5-80-956008885-3418522649-"
       L"1831038044-1853292631-2271478464)",
       false},
      // What a folder a user made under ProgramData inherits.
      {L"O:BAD:AI(A;OICIIDIO;GA;;;CO)(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)",
       true},
      // The same folder with its creator as owner.
      {L"O:S-1-5-21-1-2-3-1001D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", true},
      // This program's own user, whom an unelevated copy also is.
      {L"O:BAD:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)", true},
      {L"O:BAD:P(A;;0x2;;;AU)", true},
      // A denial takes nothing away from what others are allowed.
      {L"O:BAD:P(D;;FA;;;WD)(A;;FA;;;BA)", false},
      {L"O:BAD:P(D;;FA;;;WD)(A;;FW;;;WD)", true},
      // For what is made below only: the creator's own is nothing to others,
      // full control of what is made below is.
      {L"O:BAD:P(A;OICIIO;GA;;;CO)(A;;FA;;;BA)", false},
      {L"O:BAD:P(A;OICIIO;FA;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {L"O:SYD:P(A;CIIO;FA;;;WD)(A;OICI;FA;;;BA)", true},
      {L"O:BAD:PAI(A;OICI;FA;;;BA)(A;OIIO;GA;;;AU)", true},
      {L"O:BAD:P(A;OICIIO;0x1200a9;;;BU)(A;;FA;;;BA)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OthersWrite(c.sddl), c.others) << UTF8(c.sddl);

  // No list at all: anyone may do anything.
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  ObjectRights r = RightsOf(&open);
  EXPECT_TRUE(OthersCanWrite(true, r.grants));
}

struct Scratch : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("velmo-admins-" + std::to_string(GetCurrentProcessId()));
  void SetUp() override { Wipe(); }
  void TearDown() override { Wipe(); }
  // Also what a failed run left read-only.
  void Wipe() {
    std::error_code e;
    for (const auto& x : fs::recursive_directory_iterator(dir, e)) SetFileAttributesW(x.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(dir, e);
  }
};

TEST_F(Scratch, AFolderAUserMadeIsRefusedAndNothingIsNotFound) {
  auto missing = CheckAdminsOnly(dir.string(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), Errc::NotFound);
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  auto made = CheckAdminsOnly(dir.string(), true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Code(), Errc::Permission) << made.error().Text();
  // A file is not the folder asked for.
  std::FILE* f = _wfopen((dir / L"f").c_str(), L"wb");
  ASSERT_TRUE(f);
  std::fclose(f);
  EXPECT_EQ(CheckAdminsOnly((dir / "f").string(), true).error().Code(), Errc::Permission);
}

TEST_F(Scratch, TheAdministratorsFolderIsMadeAndSaysWhetherItsRightsWereKept) {
  auto r = MakeAdminsFolder(dir.string());
  EXPECT_TRUE(fs::is_directory(dir));
  auto check = CheckAdminsOnly(dir.string(), true);
  ASSERT_EQ(r.has_value(), check.has_value()) << (r ? check.error().Text() : r.error().Text());
  if (!r) {
    EXPECT_EQ(r.error().Code(), Errc::Unsupported) << r.error().Text();
  }
  // Over a folder there already, the same.
  auto again = MakeAdminsFolder(dir.string());
  EXPECT_EQ(again.has_value(), r.has_value());
}

void Plant(const fs::path& file, bool readOnly) {
  std::ofstream(file) << "planted";
  if (readOnly) {
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY)) << file.string();
  }
}

// What another user leaves at a name that must be free: a read-only file
// (which a plain delete refuses), a folder that holds files (which a plain
// removal of the folder refuses), read-only ones and folders deeper down.
// The name is free afterwards and nothing is left beside it.
TEST_F(Scratch, WhatAnotherLeftAtANameGoesWhateverItIs) {
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  const fs::path at = dir / "routes.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"nothing", [] {}},
      {"a file", [&] { Plant(at, false); }},
      {"a read-only file", [&] { Plant(at, true); }},
      {"a folder with files",
       [&] {
         fs::create_directories(at / "x" / "y");
         Plant(at / "x" / "y" / "z", true);
         Plant(at / "w", false);
       }},
      {"a read-only folder", [&] {
         fs::create_directories(at / "x");
         Plant(at / "x" / "z", true);
         ASSERT_TRUE(SetFileAttributesW(at.c_str(), FILE_ATTRIBUTE_READONLY));
       }},
  };
  for (const auto& c : cases) {
    c.plant();
    auto r = RemoveForeign(at.string());
    EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(fs::exists(at)) << c.name;
    EXPECT_TRUE(fs::is_empty(dir)) << c.name << ": left beside it";
  }
}

// A folder there already is taken over, and what another left in it goes
// with the rest: the name of a file of ours is free again.
TEST_F(Scratch, ATakenFolderIsClearedOfWhatAnotherLeft) {
  fs::create_directories(dir / "routes.json" / "x");
  Plant(dir / "routes.json" / "x" / "y", true);
  Plant(dir / "old.json", true);
  (void)MakeAdminsFolder(dir.string());  // whether the rights held is wine's
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

// The descriptors the program gives what it makes there, read back as the
// system writes them: the administrators' owner, a protected list, SYSTEM
// and the administrators alone.
TEST(AdminsOnly, WhatTheProgramMakesGetsTheProtectedList) {
  auto sddl = [](void* sd) {
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
    std::wstring out = text ? text : L"";
    LocalFree(text);
    return UTF8(out);
  };
  EXPECT_EQ(sddl(AdminsOnlyFolder()), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(sddl(AdminsOnlyFile()), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

std::uint64_t FileId(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

// A folder another made first, with a grant to users on what is made
// inside, whose maker still holds a file in it open (no delete sharing) and
// the folder itself open: it is not taken over where it stands but
// replaced. The name holds a new, empty folder; the maker's handles reach
// only the old one.
TEST_F(Scratch, AFolderAnotherMadeIsReplacedNotTakenOver) {
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  const fs::path place = dir / "Velmo";
  PSECURITY_DESCRIPTOR planted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICIIO;FA;;;BU)(A;OICI;FA;;;BA)",
                                                                   SDDL_REVISION_1, &planted, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, planted, FALSE};
  ASSERT_TRUE(CreateDirectoryW(place.c_str(), &sa));
  LocalFree(planted);
  const std::uint64_t before = FileId(place);
  ASSERT_NE(before, 0u);
  HANDLE folder = CreateFileW(place.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  HANDLE held = CreateFileW((place / L"routes.json").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  struct Close {
    HANDLE a, b;
    ~Close() {
      CloseHandle(a);
      CloseHandle(b);
    }
  } close{folder, held};

  auto r = MakeAdminsFolder(place.string());
  // Whether the new folder's rights held is wine's (it keeps none).
  if (!r) {
    EXPECT_EQ(r.error().Code(), Errc::Unsupported) << r.error().Text();
  }
  ASSERT_TRUE(fs::is_directory(place));
  EXPECT_NE(FileId(place), before) << "taken over where it stood";
  EXPECT_TRUE(fs::is_empty(place));
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(held, "x", 1, &n, nullptr)) << "the maker's file is still its own, elsewhere";
}

}  // namespace
}  // namespace velmo::win
