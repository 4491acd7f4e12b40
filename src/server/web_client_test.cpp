#include "server/web_client.hpp"

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

TEST(WebClient, TheRequestLineGivesThePathOrARefusal) {
  struct Case {
    std::string received;
    std::optional<std::string> rel;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "index.html"},
      {"GET /assets/app-1234.js?v=2 HTTP/1.1\r\n", "assets/app-1234.js"},
      {"GET /a#frag?x HTTP/1.1\r\n", "a"},
      {"GET ///x.css HTTP/1.1\r\n", "x.css"},
      {"POST /index.html HTTP/1.1\r\n\r\nbody", "index.html"},
      {"GET", "index.html"},
      {"", "index.html"},
      {"GET\t \u3000/tabbed.js\u2003HTTP/1.1", "tabbed.js"},
      {"GET /%2e%2e/etc/passwd HTTP/1.1", "%2e%2e/etc/passwd"},
      {"GET /caf\xc3\xa9 HTTP/1.1", "caf\xc3\xa9"},
      {"GET /bad\xff HTTP/1.1", "bad\xef\xbf\xbd"},
      // The first line only: a cut request line is what it is.
      {"GET /ass", "ass"},
      {"GET /../etc/passwd HTTP/1.1", std::nullopt},
      {"GET /a..b HTTP/1.1", std::nullopt},
      {"GET /.git/config HTTP/1.1", std::nullopt},
      {"GET /assets/.hidden.js HTTP/1.1", std::nullopt},
      {std::string("GET /index.html\0.png HTTP/1.1", 29), std::nullopt},
      {"GET /a\x01 HTTP/1.1", std::nullopt},
      {"GET /a\x7f HTTP/1.1", std::nullopt},
      {"GET /a\xc2\x85z HTTP/1.1", "a"},  // U+0085 is white space: the target ends there
      {"GET /a\xc2\x9b HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_path(c.received), c.rel) << c.received;
}

TEST(WebClient, ContentTypesComeFromTheTextAfterTheLastDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.js", "text/javascript"},      {"a.mjs", "text/javascript"},   {"a.css", "text/css"},
      {"a.svg", "image/svg+xml"},       {"a.png", "image/png"},         {"a.b.html", "text/html; charset=utf-8"},
      {"a.wasm", "application/wasm"},   {"a.json", "application/json"}, {"a.woff2", "font/woff2"},
      {"x.PNG", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"js", "text/javascript"},        {"a.", "application/octet-stream"},
  };
  for (const auto& [rel, type] : cases) EXPECT_EQ(content_type_for(rel), type) << rel;
}

TEST(WebClient, OnlyDotlessLastSegmentsOutsideDlFallBack) {
  EXPECT_TRUE(falls_back_to_index("sessions/42"));
  EXPECT_TRUE(falls_back_to_index("assets/"));
  EXPECT_TRUE(falls_back_to_index("v1.2/route"));
  EXPECT_FALSE(falls_back_to_index("assets/missing.css"));
  EXPECT_FALSE(falls_back_to_index("dl/latest"));
  EXPECT_TRUE(falls_back_to_index("dl"));
}

}  // namespace
}  // namespace zezozuzizovu
