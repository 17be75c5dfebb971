// Built-in endpoint tables and the run-time replacement file.
#include <gtest/gtest.h>

#include <fstream>

#include "codec/codec.h"
#include "domains/domains.h"
#include "endpoints/endpoints.h"
#include "support/tempdir.h"

namespace quorlan {
namespace {

using quorlan::testing::ScopedEnv;
using quorlan::testing::TempDir;

// Reset after each test keeps a loaded file from leaking its values into later tests. write
// overwrites endpoints.json on each call, and the temporary stream is flushed and closed before
// the path is returned.
struct EndpointsReset : ::testing::Test {
  void TearDown() override { endpoints::Reset(); }
  std::string write(const TempDir& dir, const std::string& text) {
    std::string path = dir / "endpoints.json";
    std::ofstream(path) << text;
    return path;
  }
};

// The built-in tables hold four panel bases and four subscription bases, each https and under a
// reserved .example name, plus a 10-character subscription path.
TEST(DomainsTest, BuiltInTablesDecodeToReservedNames) {
  const auto& cfg = domains::BuiltIn();
  ASSERT_EQ(cfg.APIBases.size(), 4u);
  ASSERT_EQ(cfg.SubscribeBases.size(), 4u);
  for (const auto* list : {&cfg.APIBases, &cfg.SubscribeBases}) {
    for (const auto& b : *list) {
      EXPECT_TRUE(b.starts_with("https://")) << b;
      EXPECT_NE(b.find(".example"), std::string::npos) << b;
    }
  }
  EXPECT_EQ(cfg.SubscribePath.size(), 10u);
}

TEST(DomainsTest, DecodeListDropsInvalidAndEmptyEntries) {
  std::string good = codec::Encode("https://a.example");
  auto list = domains::decodeList({good, "not base64!", "", codec::Encode("")});
  EXPECT_EQ(list, std::vector<std::string>{"https://a.example"});
}

// The file is named by the environment variable. An unknown key is ignored and does not fail the
// load. Only api_bases is replaced: subscription bases, path, the three built-in DoH providers,
// the check URLs and the empty CA file stay as built in.
TEST_F(EndpointsReset, MissingFileKeysKeepBuiltIns) {
  TempDir dir;
  ScopedEnv env(endpoints::kEnvVar, write(dir, R"({"api_bases": ["http://127.0.0.1:1/p/"], "future_key": 1})"));
  ASSERT_TRUE(endpoints::Load());
  auto cfg = domains::Get();
  EXPECT_EQ(cfg.APIBases, std::vector<std::string>{"http://127.0.0.1:1/p/"});
  EXPECT_EQ(cfg.SubscribeBases, domains::BuiltIn().SubscribeBases);
  EXPECT_EQ(cfg.SubscribePath, domains::BuiltIn().SubscribePath);
  auto builtIn = endpoints::BuiltIn();
  ASSERT_EQ(endpoints::DoHProviders().size(), 3u);
  EXPECT_EQ(endpoints::DoHProviders()[1].ip, "223.5.5.5");
  EXPECT_EQ(endpoints::DoHProviders()[0].port, 443);
  EXPECT_EQ(endpoints::CheckURL(), builtIn.checkURL);
  EXPECT_TRUE(endpoints::HealthCheckURL().starts_with("https://"));
  EXPECT_EQ(endpoints::CAFile(), "");
}

// The CA path must name an existing file; a file holding only a header line is enough for this
// load to succeed. Every key given replaces its built-in value.
TEST_F(EndpointsReset, EveryKeyReplacesItsValue) {
  TempDir dir;
  std::string ca = dir / "ca.pem";
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  std::string path = write(dir, R"({
    "api_bases": ["http://127.0.0.1:1"], "subscribe_bases": [], "subscribe_path": "s",
    "doh_providers": [{"ip": "127.0.0.1", "port": 8443, "sni": "doh.test", "path": "/dns-query"}],
    "check_url": "http://127.0.0.1:2/generate_204", "health_check_url": "https://127.0.0.1:3/generate_204",
    "release_base": "https://127.0.0.1:4/openwrt/latest//", "server_release_base": "https://127.0.0.1:5/server",
    "ca_file": ")" + ca + R"("})");
  ASSERT_TRUE(endpoints::LoadFile(path));
  auto cfg = domains::Get();
  EXPECT_EQ(cfg.SubscribeBases, cfg.APIBases);  // an empty subscribe list means the panel bases
  EXPECT_EQ(cfg.SubscribePath, "s");
  ASSERT_EQ(endpoints::DoHProviders().size(), 1u);
  EXPECT_EQ(endpoints::DoHProviders()[0].port, 8443);
  EXPECT_EQ(endpoints::DoHProviders()[0].sni, "doh.test");
  EXPECT_EQ(endpoints::CheckURL(), "http://127.0.0.1:2/generate_204");
  EXPECT_EQ(endpoints::HealthCheckURL(), "https://127.0.0.1:3/generate_204");
  EXPECT_EQ(endpoints::CAFile(), ca);
  EXPECT_EQ(endpoints::ReleaseBase(), "https://127.0.0.1:4/openwrt/latest");  // trailing slashes dropped
  EXPECT_EQ(endpoints::ServerReleaseBase(), "https://127.0.0.1:5/server");
}

// Each text is rejected: malformed JSON, a non-object, wrong value types, a bad DoH ip, a port
// above 65535, a missing sni, a CA file that does not exist, and release bases that are not https.
// Each error must name the file path so the start-up message points at it.
TEST_F(EndpointsReset, BadFilesAreStartUpErrorsNamingTheFile) {
  TempDir dir;
  const std::vector<std::string> bad = {
      "{not json",
      "[]",
      R"({"api_bases": "http://x"})",
      R"({"api_bases": [1]})",
      R"({"subscribe_path": 3})",
      R"({"doh_providers": [{"ip": "not-an-ip", "sni": "a", "path": "/q"}]})",
      R"({"doh_providers": [{"ip": "127.0.0.1", "sni": "a", "path": "/q", "port": 70000}]})",
      R"({"doh_providers": [{"ip": "127.0.0.1", "path": "/q"}]})",
      R"({"ca_file": "/nonexistent/ca.pem"})",
      R"({"release_base": "ftp://127.0.0.1/openwrt"})",
      R"({"release_base": "http://127.0.0.1/openwrt"})",
      R"({"server_release_base": "http://127.0.0.1/server"})",
  };
  for (const auto& text : bad) {
    std::string path = write(dir, text);
    auto r = endpoints::LoadFile(path);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().what().find(path), std::string::npos) << r.error().what();
  }
  // A variable naming a file that does not exist is also an error, and the message names that
  // file.
  ScopedEnv env(endpoints::kEnvVar, dir / "missing.json");
  auto r = endpoints::Load();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("missing.json"), std::string::npos);
  // A failed load leaves the built-in values in force.
  EXPECT_EQ(domains::Get().APIBases, domains::BuiltIn().APIBases);
}

// With the variable unset, Load succeeds and the built-in panel bases stay in force.
TEST_F(EndpointsReset, UnsetVariableLoadsNothing) {
  ScopedEnv env(endpoints::kEnvVar, std::nullopt);
  EXPECT_TRUE(endpoints::Load());
  EXPECT_EQ(domains::Get().APIBases, domains::BuiltIn().APIBases);
}

}  // namespace
}  // namespace quorlan
