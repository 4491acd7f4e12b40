/*
 * Exercises the GitHub client's offline half: form encoding, the reading of answers, error texts
 * and endpoint URLs, with literal bodies in place of a server. Token answers go through
 * parse_token_response, which returns Tokens or throws GithubError, so failures are caught and
 * inspected; device codes go through read_device_code, which hands back either the record or a
 * message. Taken together, the token cases fix an order of checks: OAuth error object, then HTTP
 * status, then JSON shape. The tests share no state.
 */
#include "ghproxy/github.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ferrowlight_ghproxy {
namespace {

TEST(GithubForm, EncodesBytesAsTheFormRulesSay) {
  struct Case {
    FormPairs pairs;
    std::string want;
  };
  // A space turns into a plus, while an asterisk is escaped and a tilde is kept. Non-ASCII text is
  // escaped byte by byte, so the two-byte é gives %C3%A9. An empty value keeps its equals sign.
  const Case cases[] = {
      {{}, ""},
      {{{"scope", "repo read:org"}}, "scope=repo+read%3Aorg"},
      {{{"a", "*~-._"}, {"b", ""}}, "a=%2A~-._&b="},
      {{{"n\xC3\xA9", "x&y=z"}}, "n%C3%A9=x%26y%3Dz"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_form(c.pairs), c.want);
}

TEST(GithubShapes, TokenAnswersAreReadStrictly) {
  Tokens t = parse_token_response(200, R"({"access_token":"gho_x"})");
  EXPECT_EQ(t.access_token, "gho_x");
  EXPECT_EQ(t.token_type, "");
  EXPECT_EQ(t.scope, "");
  EXPECT_FALSE(t.expires_in);
  EXPECT_FALSE(t.refresh_token);

  // The repeated key inside "extra" must not count as a duplicate: only the record's own keys are
  // checked, and unknown values are skipped whole.
  t = parse_token_response(200, R"({"access_token":"a","expires_in":28800,"refresh_token":null,"extra":[1,{"a":1,"a":2}]})");
  EXPECT_EQ(t.expires_in, 28800u);
  EXPECT_FALSE(t.refresh_token);

  struct Bad {
    std::string body;
    std::string message;
  };
  // An absent token_type reads as empty, yet an explicit null is refused, unlike the null
  // refresh_token above.
  const Bad bad[] = {
      {R"({"access_token":"a","token_type":null})", "invalid type: null, expected a string"},
      {R"({"access_token":"a","expires_in":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"a","expires_in":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
      {R"({"scope":"repo"})", "missing field `access_token`"},
      {R"([1])", "invalid type: sequence, expected struct Tokens"},
      {R"({"access_token":"a"} x)", "syntax error"},
  };
  for (const auto& b : bad) {
    try {
      parse_token_response(200, b.body);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << b.body;
    } catch (const GithubError& e) {
      EXPECT_EQ(e.kind(), GithubError::Kind::Parse) << b.body;
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("github: unexpected response: ", 0), 0u) << e.what();
      // The body follows the reader's message.
      EXPECT_NE(std::string(e.what()).find(" in " + b.body.substr(0, 200)), std::string::npos) << e.what();
    }
  }
}

TEST(GithubShapes, AnOAuthErrorWinsOverTheStatusAndTheShape) {
  try {
    // Status 200 without an access_token would otherwise end as a Parse error about the missing
    // field.
    parse_token_response(200, R"({"error":"bad_verification_code","error_description":"The code is wrong"})");
    ADD_FAILURE();
  } catch (const GithubError& e) {
    EXPECT_EQ(e.kind(), GithubError::Kind::OAuth);
    EXPECT_STREQ(e.what(), "github: bad_verification_code: The code is wrong");
  }
  try {
    parse_token_response(400, R"({"error":"unsupported_grant_type"})");
    ADD_FAILURE();
  } catch (const GithubError& e) {
    EXPECT_STREQ(e.what(), "github: unsupported_grant_type");
  }
}

TEST(GithubShapes, AFailedStatusKeepsTheFirst500Characters) {
  try {
    // This body is not JSON either, so the Status kind shows that the status is judged before the
    // shape.
    parse_token_response(502, std::string(2000, 'x'));
    ADD_FAILURE();
  } catch (const GithubError& e) {
    EXPECT_EQ(e.kind(), GithubError::Kind::Status);
    EXPECT_EQ(e.http_status(), 502);
    EXPECT_EQ(e.body(), std::string(500, 'x'));
    EXPECT_EQ(std::string(e.what()), "github: HTTP 502: " + std::string(500, 'x'));
  }
  std::string wide;
  // Each é takes two bytes, so 500 characters kept out of 600 make 1000 bytes; a cut by bytes
  // would leave 500.
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  try {
    parse_token_response(503, wide);
    ADD_FAILURE();
  } catch (const GithubError& e) {
    EXPECT_EQ(e.body().size(), 1000u);
  }
}

TEST(GithubShapes, DeviceCodesNeedEveryField) {
  auto ok = read_device_code(
      R"({"device_code":"d","user_code":"U-1","verification_uri":"https://x/","expires_in":900,"interval":5})");
  // Stops the test here on a message, since std::get would throw on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<DeviceCode>(ok));
  EXPECT_EQ(std::get<DeviceCode>(ok).interval, 5u);
  auto missing = read_device_code(R"({"device_code":"d","user_code":"U-1","verification_uri":"x","expires_in":9})");
  EXPECT_NE(std::get<std::string>(missing).find("missing field `interval`"), std::string::npos);
  auto wrong = read_device_code("5");
  EXPECT_NE(std::get<std::string>(wrong).find("expected struct DeviceCode"), std::string::npos);
}

TEST(GithubText, InvalidUtf8IsReplacedAndCharactersAreCounted) {
  // The literals are split because a hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(base::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
}

TEST(GithubErrors, DisplayTexts) {
  EXPECT_STREQ(GithubError::unauthorized().what(), "github: token rejected (401)");
  EXPECT_STREQ(GithubError::http("timed out").what(), "request: timed out");
  EXPECT_STREQ(GithubError::oauth("x", std::nullopt).what(), "github: x");
  EXPECT_EQ(GithubError::status(403, "no").debug(), "Status { status: 403, body: \"no\" }");
}

TEST(GithubEndpoints, PointAtGithubsHosts) {
  auto e = GithubEndpoints::github();
  EXPECT_EQ(e.device_code_url, "https://github.com/login/device/code");
  EXPECT_EQ(e.token_url, "https://github.com/login/oauth/access_token");
  EXPECT_EQ(e.api_base, "https://api.github.com");
}

}  // namespace
}  // namespace ferrowlight_ghproxy
