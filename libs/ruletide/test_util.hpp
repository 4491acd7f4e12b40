/*
 * Helpers that load files from the source tree, flatten a Mapping to one comparable line, build
 * gzip input and fill a request. File and zlib problems are reported through EXPECT macros, so a
 * helper still returns a value and the calling test goes on.
 */
#pragma once
// Helpers shared by the policy component's tests.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <zlib.h>

#include <gtest/gtest.h>

#include "ruletide/map.hpp"

namespace ruletide::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string testdata(const std::string& name) {
  return read_file(std::string(FERROWLIGHT_SOURCE_DIR) + "/libs/ruletide/testdata/" + name);
}

// A mapping as one line: descriptions joined by " ; ", "needs body" or
// "invalid: " and the text.
inline std::string summary(const Mapping& m) {
  // A Queries value with an empty list comes out as an empty string.
  if (auto* q = std::get_if<Queries>(&m)) {
    std::string out;
    for (const auto& query : q->list) {
      if (!out.empty()) out += " ; ";
      out += describe_query(query);
    }
    return out;
  }
  if (std::holds_alternative<NeedsBody>(m)) return "needs body";
  return "invalid: " + std::get<Invalid>(m).text;
}

// `data` as a gzip stream.
inline std::string gzip_text(std::string_view data, int level = 9) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is sized for the worst case up front, so a single Z_FINISH call can reach
  // Z_STREAM_END; the resize below cuts it to the bytes produced.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline request make_request(std::string host, std::string method, std::string path) {
  request r;
  r.session = "s1";
  r.host = std::move(host);
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

}  // namespace ruletide::testing
