#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "ghproxy/handle.hpp"
#include "ghproxy/proxy.hpp"

namespace ferrowlight_ghproxy {
namespace {

namespace http = boost::beast::http;

std::optional<std::string> auth(const GithubProxy& p, std::string_view value) {
  http::fields f;
  f.set(http::field::proxy_authorization, value);
  return p.authenticate_proxy_request(f);
}

TEST(Credentials, PasswordsAreFortyThreeUrlSafeCharactersAndDiffer) {
  GithubProxy p;
  std::string a = p.register_session("s1", {});
  std::string b = p.register_session("s2", {});
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(Credentials, BasicSchemeParsingIsStrict) {
  GithubProxy p;
  std::string pw = p.register_session("s7", {"work"});
  std::string good = base::base64_encode("s7:" + pw);
  std::string unpadded = base::base64_encode("s7:" + pw + "x");
  while (unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"Basic " + good, true},
      {"BASIC " + good, true},
      {"  basic   " + good + "  ", true},
      {"Bearer " + good, false},
      {"Basicx " + good, false},
      {"Basic" + good, false},
      {"Basic " + base::base64_encode("s7:" + pw.substr(0, 42) + (pw[42] == 'A' ? "B" : "A")), false},  // last byte differs
      {"Basic " + base::base64_encode("s7:" + pw.substr(1)), false},   // one character short
      {"Basic " + base::base64_encode("s7:" + pw + "x"), false},       // one too long
      {"Basic " + base::base64_encode("s7" + pw), false},              // no colon
      {"Basic " + base::base64_encode("s8:" + pw), false},             // unknown user
      {"Basic " + unpadded, false},                               // padding left out
      {"Basic " + std::string(good).replace(0, 1, "-"), false},  // url-safe alphabet
      {"Basic " + base::base64_encode("s7:" + pw) + "\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth(p, c.value).has_value(), c.ok) << c.value;
  EXPECT_EQ(auth(p, "Basic " + good), "s7");
  http::fields none;
  EXPECT_FALSE(p.authenticate_proxy_request(none));
}

TEST(Credentials, PasswordIsEverythingAfterTheFirstColon) {
  GithubProxy p;
  p.restore_credentials({{"s3", ProxyCredential{"a:b", {}}}});
  EXPECT_EQ(auth(p, "Basic " + base::base64_encode("s3:a:b")), "s3");
  EXPECT_FALSE(auth(p, "Basic " + base::base64_encode("s3:a")));
}

TEST(Credentials, ReplaceAndRevoke) {
  GithubProxy p;
  std::string first = p.register_session("s7", {"a", "b"});
  std::string second = p.register_session("s7", {"c"});
  EXPECT_FALSE(auth(p, "Basic " + base::base64_encode("s7:" + first)));
  EXPECT_EQ(auth(p, "Basic " + base::base64_encode("s7:" + second)), "s7");
  EXPECT_EQ(p.session_profiles("s7"), std::vector<std::string>{"c"});
  EXPECT_TRUE(p.remove_credentials("s7"));
  EXPECT_FALSE(p.remove_credentials("s7"));
  EXPECT_FALSE(auth(p, "Basic " + base::base64_encode("s7:" + second)));
  EXPECT_FALSE(p.session_profiles("s7"));
}

TEST(Credentials, RestoringARepeatedUserKeepsTheLaterEntry) {
  GithubProxy p;
  p.restore_credentials({{"s1", ProxyCredential{"old", {"x"}}}, {"s1", ProxyCredential{"new", {}}}});
  auto entries = p.credential_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.password, "new");
  EXPECT_TRUE(entries[0].second.profiles.empty());
}

TEST(TokenSlot, CopiesShareTheCell) {
  TokenSlot slot(std::nullopt);
  EXPECT_FALSE(slot.current_token());
  TokenSlot copy = slot;
  copy.set("t1");
  EXPECT_EQ(slot.current_token(), "t1");
  slot.set(std::nullopt);
  EXPECT_FALSE(copy.current_token());
}

}  // namespace
}  // namespace ferrowlight_ghproxy
