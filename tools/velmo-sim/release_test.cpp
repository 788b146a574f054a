// The release server: the manifest names the file and its size, the
// signature verifies over the served bytes with the run's public key, and
// only a dotted version is published.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "release.h"
#include "testing/netns.h"

namespace velmo::sim {
namespace {

namespace fs = std::filesystem;

bool Verifies(const std::string& pub, const std::string& sig, const std::string& data) {
  auto key = Base64Decode(pub);
  auto s = Base64Decode(sig.substr(0, sig.find_last_not_of("\n") + 1));
  if (!key || !s || key->size() != 32) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = k && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(md, s->data(), s->size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return ok;
}

TEST(Release, ServesASignedReleaseAndRefusesAHostileVersion) {
  const fs::path file = fs::temp_directory_path() / velmo::testing::UniqueName("release");
  std::ofstream(file, std::ios::binary) << std::string(100000, 'v') << "end";
  auto loop = AddrPort::Parse("127.0.0.1:0");
  ASSERT_TRUE(loop);

  for (const char* bad : {"../1.2", "1..2", "", "1.2/x"})
    EXPECT_FALSE(ReleaseServer::Start({.File = file.string(), .Version = bad}, *loop)) << bad;

  auto srv = ReleaseServer::Start({.File = file.string(), .Version = "2.0.1"}, *loop);
  ASSERT_TRUE(srv) << srv.error().Text();
  const std::string base = (*srv)->Base();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:") && base.ends_with("/download/")) << base;
  httplib::Client c(base.substr(0, base.size() - std::string("/download/").size()));
  auto manifest = c.Get("/download/latest.json?t=29433600");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->status, 200);
  auto m = nlohmann::json::parse(manifest->body);
  EXPECT_EQ(m["version"], "2.0.1");
  const std::string name = m["file"];
  auto body = c.Get("/download/" + name);
  auto sig = c.Get("/download/" + name + ".sig");
  ASSERT_TRUE(body && sig);
  EXPECT_EQ(body->body.size(), m["size"].get<std::size_t>());
  EXPECT_EQ(body->body, std::string(100000, 'v') + "end");
  EXPECT_TRUE(Verifies((*srv)->PublicKey(), sig->body, body->body));
  EXPECT_FALSE(Verifies((*srv)->PublicKey(), sig->body, body->body + "x"));
  auto other = c.Get("/download/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  fs::remove(file);
}

}  // namespace
}  // namespace velmo::sim
