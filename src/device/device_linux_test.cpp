#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "device/fs.h"
#include "device/identity.h"
#include "base/log.h"
#include "wg/protocol/keys.h"

namespace velmo::device {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "device_test.XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Identity, FileForm) {
  Identity fresh{.PrivateKey = "cHJpdg==", .PublicKey = "cHVi"};
  EXPECT_EQ(Encode(fresh), "{\n  \"api\": \"\",\n  \"private_key\": \"cHJpdg==\",\n  \"public_key\": \"cHVi\"\n}");
  Identity full{.API = "https://api.example",
                .PrivateKey = "p",
                .PublicKey = "q",
                .DeviceID = "d1",
                .Token = "t1",
                .Address = "10.8.0.2"};
  EXPECT_EQ(Encode(full),
            "{\n  \"api\": \"https://api.example\",\n  \"private_key\": \"p\",\n  \"public_key\": \"q\",\n"
            "  \"device_id\": \"d1\",\n  \"token\": \"t1\",\n  \"address\": \"10.8.0.2\"\n}");
}

TEST(Identity, Registered) {
  struct Case {
    std::string id, token;
    bool want;
  } cases[] = {{"", "", false}, {"d", "", false}, {"", "t", false}, {"d", "t", true}};
  for (const auto& c : cases) EXPECT_EQ((Identity{.DeviceID = c.id, .Token = c.token}.Registered()), c.want) << c.id << "/" << c.token;
}

TEST(Identity, MissingFileMakesAKeyPairForTheOwnerOnly) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  const std::string path = dir + "/device.json";
  auto id = LoadOrCreate(path);
  ASSERT_TRUE(id) << id.error().Text();

  auto priv = wg::ParseKeyBase64(id->PrivateKey);
  ASSERT_TRUE(priv);
  EXPECT_EQ((*priv)[0] & 7, 0);
  EXPECT_EQ((*priv)[31] & 0xc0, 0x40);
  wg::Key pub = wg::PublicKeyOf(*priv);
  EXPECT_EQ(id->PublicKey, wg::KeyToBase64(pub));
  EXPECT_TRUE(id->API.empty());
  EXPECT_FALSE(id->Registered());

  EXPECT_EQ(Slurp(path), Encode(*id));
  EXPECT_EQ(Slurp(path).find("device_id"), std::string::npos);
  EXPECT_EQ(Mode(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The next start reads the same identity back.
  auto again = LoadOrCreate(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST(Identity, SaveReplacesWholeAndKeepsTheOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp.path() + "/device.json";
  Spit(path, "old");
  ::chmod(path.c_str(), 0644);
  // A temporary file left by an interrupted save, readable by others.
  Spit(path + ".tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0644);

  Identity id{.API = "https://x",
              .PrivateKey = wg::KeyToBase64(wg::Key{}),
              .PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::Key{})),
              .DeviceID = "d",
              .Token = "t"};
  ASSERT_TRUE(id.Save(path));
  EXPECT_EQ(Slurp(path), Encode(id));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto back = LoadOrCreate(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
}

// A file of the program's own rights and mode, given a second name at the
// temporary one (a hard link a user made where the system lets them), is
// not written through: the save makes a new file and the other stays as it
// was.
TEST(Identity, SaveWritesNothingThroughAHardLinkAtTheTemporaryName) {
  TempDir tmp;
  const std::string path = tmp.path() + "/device.json";
  const std::string other = tmp.path() + "/system-file";
  Spit(other, "keep me");
  ::chmod(other.c_str(), 0600);
  fs::create_hard_link(other, path + ".tmp");

  Identity id{.PrivateKey = wg::KeyToBase64(wg::Key{}), .PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::Key{}))};
  ASSERT_TRUE(id.Save(path));
  EXPECT_EQ(Slurp(other), "keep me");
  EXPECT_EQ(fs::hard_link_count(other), 1u);
  EXPECT_EQ(Slurp(path), Encode(id));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(Identity, UnreadableFilesGiveErrorsAndAreLeftAlone) {
  const std::string good = wg::KeyToBase64(wg::Key{});
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // the error's text; empty: only that it fails
  } cases[] = {
      {"empty file", "", ""},
      {"not json", "{\"api\":", ""},
      {"wrong type", "{\"private_key\": 7}", ""},
      {"damaged key", "{\"private_key\": \"AAAA\", \"public_key\": \"x\"}", "device identity has an invalid private key"},
      {"no key", "{\"api\": \"https://x\"}", "device identity has an invalid private key"},
      {"key of 31 bytes", "{\"private_key\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\"}",
       "device identity has an invalid private key"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp.path() + "/device.json";
    Spit(path, c.content);
    auto id = LoadOrCreate(path);
    ASSERT_FALSE(id) << c.name;
    EXPECT_NE(id.error().Code(), Errc::NotFound) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(id.error().Text(), c.want) << c.name;
    }
    EXPECT_EQ(Slurp(path), c.content) << c.name << ": the file must not be replaced";
  }

}

// A public key that is not the private key's would be registered and never
// carry a tunnel: it is made again from the private key, the registration
// made for it dropped, the file repaired and the repair logged.
TEST(Identity, AForeignPublicKeyIsRepaired) {
  const wg::Key priv = wg::GeneratePrivateKey();
  const std::string mine = wg::KeyToBase64(wg::PublicKeyOf(priv));
  const std::string foreign = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  const std::string registration = R"(, "device_id": "d1", "token": "t1", "address": "10.8.0.2")";
  struct Case {
    const char* name;
    std::string public_key, rest;
    bool repaired;
  } cases[] = {
      {"own key, registered", mine, registration, false},
      {"foreign key, registered", foreign, registration, true},
      {"foreign key, not registered", foreign, "", true},
      {"no public key", "", "", true},
      {"not base64", "??", registration, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp.path() + "/device.json";
    const std::string text = "{\"api\": \"https://x\", \"private_key\": \"" + wg::KeyToBase64(priv) +
                             "\", \"public_key\": \"" + c.public_key + "\"" + c.rest + "}";
    Spit(path, text);
    auto sink = std::make_shared<MemorySink>();
    auto id = LoadOrCreate(path, Logger(sink, Level::Info));
    ASSERT_TRUE(id) << c.name << ": " << id.error().Text();
    EXPECT_EQ(id->PublicKey, mine) << c.name;
    EXPECT_EQ(id->API, "https://x") << c.name;
    EXPECT_EQ(id->Registered(), !c.repaired) << c.name;
    EXPECT_EQ(id->Address.empty(), c.repaired || c.rest.empty()) << c.name;
    std::string logged;
    for (const auto& l : sink->Lines()) logged += l;
    EXPECT_EQ(logged.find("device identity: the public key") != std::string::npos, c.repaired) << c.name << ": " << logged;
    if (c.repaired) {
      EXPECT_EQ(Slurp(path), Encode(*id)) << c.name << ": the file is repaired";
      auto again = LoadOrCreate(path);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(*again, *id) << c.name;
    } else {
      EXPECT_EQ(Slurp(path), text) << c.name << ": a sound file is left alone";
    }
  }
}

// What is not a regular file at the identity's path is refused at once:
// a FIFO would block the open until a writer came, a device never end.
TEST(Identity, WhatIsNotARegularFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp.path() + "/device.json";
    c.make(path);
    auto load = std::async(std::launch::async, [&] { return LoadOrCreate(path); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Lets a blocked open go on, so that the test ends.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << c.name << ": the load blocks";
    }
    auto id = load.get();
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Code(), Errc::Invalid) << c.name << ": " << id.error().Text();
    EXPECT_NE(id.error().Text().find("not a regular file"), std::string::npos) << c.name << ": " << id.error().Text();
    EXPECT_FALSE(fs::exists(path + ".tmp")) << c.name << ": nothing is saved";
  }
}

TEST(Identity, AnUnsavableNewIdentityComesWithTheError) {
  TempDir tmp;
  // A folder in the way of the temporary file.
  const std::string path = tmp.path() + "/device.json";
  fs::create_directory(path + ".tmp");
  auto id = LoadOrCreate(path);
  ASSERT_FALSE(id);
  const Unsaved* u = id.error().Find<Unsaved>();
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(wg::ParseKeyBase64(u->identity.PrivateKey));
  EXPECT_EQ(u->identity.PublicKey.size(), 44u);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace velmo::device
