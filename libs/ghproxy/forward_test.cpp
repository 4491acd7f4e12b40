/*
 * Checks the proxy's header rules, token placement and ready-made replies by calling the functions
 * directly, without a connection or a policy. The header tests fill a Beast field list, let the
 * function change it in place and compare what is left. The others compare returned strings,
 * numbers and reply bodies literally, so a change in wording, member order or escaping shows up
 * here.
 */
#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "ghproxy/forward.hpp"
#include "base/codec.hpp"
#include "base/decimal.hpp"
#include "ghproxy/internal.hpp"

namespace ferrowlight_ghproxy {
namespace {

namespace http = boost::beast::http;

// Keeps the container's order and its duplicates, so a comparison covers which headers remain and
// how they are arranged.
std::vector<std::string> names(const http::fields& f) {
  std::vector<std::string> out;
  for (const auto& e : f) out.push_back(base::ascii_lower(std::string(e.name_string())));
  return out;
}

TEST(HopByHop, ConnectionNamesAndTheFixedListGo) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept;
  } cases[] = {
      {{{"Connection", "close, X-Trace"}, {"X-Trace", "1"}, {"Accept", "*/*"}}, {"accept"}},
      {{{"Connection", "close X-Trace"}, {"X-Trace", "1"}}, {"x-trace"}},  // one invalid name, nothing extra
      {{{"Connection", ",, x-a ,"}, {"X-A", "1"}, {"X-A", "2"}, {"X-B", "3"}}, {"x-b"}},
      {{{"TE", "trailers"}, {"Trailer", "x"}, {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"},
        {"Proxy-Authenticate", "x"}, {"Keep-Alive", "5"}, {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic x"}},
       {"proxy-authorization"}},
  };
  for (const auto& c : cases) {
    http::fields f;
    // insert adds a second field where set would replace the first; the row with X-A twice needs
    // both present to show that both go.
    for (const auto& [k, v] : c.in) f.insert(k, v);
    strip_hop_by_hop_headers(f);
    EXPECT_EQ(names(f), c.kept);
  }
}

TEST(Token, AuthorizationByHost) {
  // The expected text is the base64 of x-access-token:TESTTOKEN.
  EXPECT_EQ(github_auth_header("github.com", "TESTTOKEN"), "Basic eC1hY2Nlc3MtdG9rZW46VEVTVFRPS0VO");
  EXPECT_EQ(github_auth_header("www.github.com", "T"), "Basic " + base::base64_encode("x-access-token:T"));
  EXPECT_EQ(github_auth_header("api.github.com", "TESTTOKEN"), "Bearer TESTTOKEN");
  EXPECT_EQ(github_auth_header("raw.githubusercontent.com", "T"), "Bearer T");
}

TEST(Token, AnInvalidHeaderValueIsNotInjected) {
  http::fields f;
  f.set(http::field::authorization, "Bearer old");
  // The newline is a control character, so the function returns before it touches the field and
  // the old value stays.
  EXPECT_FALSE(inject_github_token(f, "api.github.com", "bad\ntoken"));
  EXPECT_EQ(f[http::field::authorization], "Bearer old");
  EXPECT_TRUE(inject_github_token(f, "api.github.com", "good"));
  EXPECT_EQ(f[http::field::authorization], "Bearer good");
}

TEST(Token, EligibilityExemptsObjectsReleaseAssetsAndPresignedLinks) {
  EXPECT_TRUE(token_eligible("api.github.com", "/repos/o/r"));
  EXPECT_FALSE(token_eligible("objects.githubusercontent.com", "/x"));
  EXPECT_FALSE(token_eligible(release_asset_host, "/x"));
  EXPECT_FALSE(token_eligible("github.com", "/dl?X-Amz-Signature=abc"));
  EXPECT_FALSE(token_eligible("github.com", "/dl?a=1&X-Amz-Algorithm=x"));
  EXPECT_TRUE(token_eligible("github.com", "/dl?x-amz-signature=abc"));  // the markers are case-sensitive
}

// A Content-Length allows reading the body whole when it is a strict decimal.
TEST(ContentLength, WholeBodyDecisionParsing) {
  EXPECT_EQ(base::parse_decimal("1048576"), 1048576u);
  EXPECT_EQ(base::parse_decimal("+12"), 12u);
  // The largest 64-bit value is accepted, while the next one up, in the list below, is refused
  // instead of wrapping to 0.
  EXPECT_EQ(base::parse_decimal("18446744073709551615"), UINT64_MAX);
  for (auto bad : {"", "+", "-", "-1", "1 2", "0x10", "18446744073709551616", "12\x01"})
    EXPECT_FALSE(base::parse_decimal(bad)) << bad;
}

TEST(Redaction, QueryValuesNeverReachLogs) {
  EXPECT_EQ(redact_query("/repos/o/r"), "/repos/o/r");
  // flag has no value and e has an empty one, so there is nothing to hide and both stay as they
  // are.
  EXPECT_EQ(redact_query("/dl?X-Amz-Signature=abc&x=1&flag&e="), "/dl?X-Amz-Signature=REDACTED&x=REDACTED&flag&e=");
}

TEST(Replies, ForbiddenIsCompactJsonWithMembersInKeyOrder) {
  auto r = forbidden_response("no \"way\"", "api.github.com", std::string_view("DELETE"), std::string_view("/repos/o/r"));
  EXPECT_EQ(r.result_int(), 403u);
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(r[http::field::cache_control], "no-store");
  EXPECT_EQ(r.body(),
            R"({"error":"forbidden","host":"api.github.com","method":"DELETE","path":"/repos/o/r","reason":"no \"way\""})");
  // A method or path that is not given becomes null, so the object has the same five members
  // either way.
  auto c = forbidden_response("r", "h", std::nullopt, std::nullopt);
  EXPECT_EQ(c.body(), R"({"error":"forbidden","host":"h","method":null,"path":null,"reason":"r"})");
}

TEST(Replies, ProxyAuthRequired) {
  auto r = proxy_auth_required();
  EXPECT_EQ(r.result_int(), 407u);
  // The order counts here too: proxy-authenticate has to come after content-length.
  EXPECT_EQ(names(r.base()), (std::vector<std::string>{"content-type", "cache-control", "content-length", "proxy-authenticate"}));
  EXPECT_EQ(r[http::field::proxy_authenticate], "Basic realm=\"ferrowlight\"");
  EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body(), "ferrowlight github proxy: session credentials required\n");
}

}  // namespace
}  // namespace ferrowlight_ghproxy
