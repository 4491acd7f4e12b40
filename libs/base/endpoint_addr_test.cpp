/*
 * Checks that canonical address texts survive parsing and printing unchanged and that malformed
 * ones are refused.
 */
#include "base/endpoint_addr.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SocketAddr, CanonicalTextsRoundTrip) {
  for (std::string_view text :
       {"1.2.3.4:5", "0.0.0.0:0", "255.255.255.255:65535", "[::1]:5", "[::]:0", "[2001:db8::8:800:200c:417a]:443",
        "[::ffff:1.2.3.4]:80"}) {
    const auto addr = parse_socket_addr(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(socket_addr_to_string(*addr), text);
  }
  // Upper case and a spelled-out zero group are accepted on reading, but printing gives the
  // canonical form, so this text does not come back unchanged.
  const auto v6 = parse_socket_addr("[2001:DB8:0::1]:7");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->address().is_v6());
  EXPECT_EQ(socket_addr_to_string(*v6), "[2001:db8::1]:7");
}

TEST(SocketAddr, RefusesAnythingElse) {
  for (std::string_view text :
       {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:123456", "1.2.3.4:-1", "1.2.3.4:+5", "1.2.3.4: 5",
        "1.2.3.4:5 ", " 1.2.3.4:5", "::1:5", "::1", "[::1]", "[::1]:", "[::1]:x", "[::1:5", "::1]:5", "[1.2.3.4]:5",
        "1.2.3:5", "1.2.3.4.5:5", "256.1.1.1:5", "localhost:80", ":80", "[]:80"}) {
    EXPECT_FALSE(parse_socket_addr(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace base
