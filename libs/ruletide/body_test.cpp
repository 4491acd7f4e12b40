/*
 * Checks body decoding, push command lists and LFS batches against exact results and error texts,
 * mostly through tables of input and expected output. Small helpers fold each outcome into one
 * string, so a success and a refusal are compared in the same way. The push tests build their
 * lines with pkt and append the flush packet by hand, which lets a case leave it out. The mapping
 * helpers fix the route and vary only the body.
 */
#include "ruletide/body.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ruletide/test_util.hpp"

namespace ruletide {
namespace {

using testing::gzip_text;
using testing::summary;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Folds both outcomes into one string, with a refusal marked by the prefix "invalid: ". The
// default Budget of two seconds applies.
std::string decoded(const Headers& h, std::string_view body) {
  auto r = decode_body(h, body, Budget());
  if (auto* bad = std::get_if<Invalid>(&r)) return "invalid: " + bad->text;
  return std::get<std::string>(r);
}

// The rows cover letter case and padding in the header, and a first header that ends the search:
// after "identity" the "br" entry is not reached.
TEST(BodyDecoding, ContentEncodingTable) {
  const std::string text = "{\"query\":\"{ viewer { login } }\"}";
  const std::string gz = gzip_text(text);
  struct Case {
    Headers headers;
    std::string body, expected;
  } cases[] = {
      {{}, text, text},
      {{{"content-type", "application/json"}}, text, text},
      {{{"content-encoding", " GZIP "}}, gz, text},
      {{{"Content-Encoding", "x-gzip"}}, gz, text},
      {{{"content-encoding", "identity"}, {"content-encoding", "br"}}, text, text},
      {{{"content-encoding", "br"}}, text, "invalid: content-encoding br is not supported"},
      {{{"content-encoding", " Deflate\t"}}, text, "invalid: content-encoding deflate is not supported"},
      // bytes after the gzip stream are ignored; a body that is not gzip decodes to nothing
      {{{"content-encoding", "gzip"}}, gz + "trailing junk", text},
      {{{"content-encoding", "gzip"}}, text, ""},
  };
  // The size is printed on failure instead of the body, which may be binary gzip data.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.headers, c.body), c.expected) << c.body.size();
  // An unsupported encoding is refused on any route, even one no route matches.
  EXPECT_EQ(decoded({{"content-encoding", "br"}}, ""), "invalid: content-encoding br is not supported");
}

TEST(BodyDecoding, ATruncatedStreamYieldsWhatWasDecodedSoFar) {
  std::string text;
  // The numbers run 0, 7919, 5831 and so on with little repetition, so the compressed text is long
  // enough for half of it to decode to something.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  const std::string gz = gzip_text(text);
  std::string part = decoded({{"content-encoding", "gzip"}}, std::string_view(gz).substr(0, gz.size() / 2));
  EXPECT_FALSE(part.empty());
  EXPECT_LT(part.size(), text.size());
  // What was decoded must be a true prefix of the text, not just something shorter.
  EXPECT_EQ(text.substr(0, part.size()), part);
}

TEST(BodyDecoding, AGzipBombIsRefusedAtTheCap) {
  // The limit is inclusive: a result of exactly max_decoded_body bytes passes, and one byte more
  // is refused below.
  const std::string at_cap(max_decoded_body, 'a');
  EXPECT_EQ(decoded({{"content-encoding", "gzip"}}, gzip_text(at_cap, 1)).size(), max_decoded_body);
  const std::string bomb = gzip_text(std::string(max_decoded_body + 1, 'a'), 1);
  EXPECT_LT(bomb.size(), 64u * 1024);  // a few kilobytes that would fill megabytes
  EXPECT_EQ(decoded({{"content-encoding", "gzip"}}, bomb), "invalid: request body too large after decoding");
  // At 32 MiB this is four times the cap, so the refusal has to come while output is still being
  // produced.
  const std::string big = gzip_text(std::string(32u << 20, '\0'), 1);
  EXPECT_EQ(decoded({{"content-encoding", "gzip"}}, big), "invalid: request body too large after decoding");
}

TEST(BodyDecoding, DecodingStopsWhenTheBudgetIsSpent) {
  const std::string gz = gzip_text(std::string(1 << 20, 'a'));
  // A budget of zero is spent at once, because expired() compares with >=, and gunzip checks it
  // before its first inflate.
  EXPECT_THROW(decode_body({{"content-encoding", "gzip"}}, gz, Budget(std::chrono::milliseconds(0))), deadline_passed);
  // Without an encoding the body is simply copied. No loop runs, so the spent budget is not
  // consulted.
  EXPECT_NO_THROW(decode_body({}, "x", Budget(std::chrono::milliseconds(0))));
}

// The length includes its own four digits, so "abc" becomes "0007abc". A payload may have at most
// 65531 bytes, or the length would need a fifth digit.
std::string pkt(std::string_view payload) {
  return fmt::format("{:04x}", payload.size() + 4) + std::string(payload);
}

// How far `at` lies into the pkt-line that spans it (0: on a boundary).
size_t pkt_boundary_offset(std::string_view body, size_t at) {
  // Steps from line to line by their lengths until at is reached or passed. The body must hold no
  // flush packet before that point, since a length of zero would not move pos.
  size_t pos = 0;
  while (pos < at) pos += std::stoul(std::string(body.substr(pos, 4)), nullptr, 16);
  return pos - at;
}

const std::string old_sha(40, '0');
const std::string new_sha = "308088b3c2972b40f67321ebd9923c3fedcb487a";

// The parameters differ in form from the expected resource on purpose: owner "O" and repo "r.git"
// have to come out as "o/r".
Mapping push(std::string_view body) {
  RequestContext ctx = request_context("github.com", "POST", "/o/r.git/git-receive-pack");
  return map_receive_pack({{"owner", "O"}, {"repo", "r.git"}}, ctx, body);
}

TEST(BodyPush, CommandListTable) {
  const std::string update = old_sha + " " + new_sha + " refs/heads/main";
  struct Case {
    std::string body, expected;
  } cases[] = {
      {"0000PACK...", "git/receive-pack on Repo::\"o/r\""},
      {pkt(update + '\0' + " report-status push-cert=1") + "0000",
       "git/receive-pack on Repo::\"o/r\" ; git/push on Ref::\"o/r#refs/heads/main\""},
      {pkt(update + "\n\n") + "0000", "git/receive-pack on Repo::\"o/r\" ; git/push on Ref::\"o/r#refs/heads/main\""},
      {pkt(old_sha + " " + new_sha + " refs/heads/x y") + "0000",
       "git/receive-pack on Repo::\"o/r\" ; git/push on Ref::\"o/r#refs/heads/x y\""},
      {"", "invalid: receive-pack command list is truncated"},
      {"00", "invalid: receive-pack command list is truncated"},
      {pkt(update), "invalid: receive-pack command list is truncated"},
      {"0003", "invalid: pkt-line of length 3"},
      {"0001", "invalid: pkt-line of length 1"},
      {"zzzz", "invalid: pkt-line length: invalid digit found in \"zzzz\""},
      {"-001", "invalid: pkt-line length: invalid digit found in \"-001\""},
      {"+000", "git/receive-pack on Repo::\"o/r\""},
      {"ffff" + update, "invalid: receive-pack command list is truncated"},
      {pkt("push-cert\0 x") + "0000", "invalid: signed pushes (push-cert) are not supported"},
      {pkt("shallow " + new_sha) + "0000", "invalid: malformed ref update \"shallow " + new_sha + "\""},
      {pkt(old_sha + " " + new_sha + " HEAD") + "0000", "invalid: malformed ref name \"HEAD\""},
      {pkt(old_sha + " " + new_sha + " refs/heads/../x") + "0000", "invalid: malformed ref name \"refs/heads/../x\""},
      {pkt(old_sha + " 1234 refs/heads/a\r") + "0000", "invalid: malformed object ids in \"" + old_sha + " 1234 refs/heads/a\\r\""},
      {pkt(old_sha + " " + new_sha + " refs/heads/\xff") + "0000",
       "invalid: ref update is not UTF-8: invalid UTF-8 sequence at byte 93"},
  };
  // In the UTF-8 row the bad byte is at 93 because two ids of 40, two spaces and "refs/heads/"
  // with 11 characters come before it. The "0000PACK..." row shows that bytes after the flush
  // packet do not matter.
  for (const auto& c : cases) EXPECT_EQ(summary(push(c.body)), c.expected) << c.body;
}

TEST(BodyPush, UpperCaseIdsPassOnAsWritten) {
  std::string upper = new_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto m = push(pkt(old_sha + " " + upper + " refs/heads/a") + "0000");
  auto& q = std::get<Queries>(m).list;
  // An ASSERT, because q[1] below would be out of range in a shorter list.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].kind, ContextKind::PushContext);
  EXPECT_EQ(q[1].old_id, old_sha);
  EXPECT_EQ(q[1].new_id, upper);
}

TEST(BodyPush, ARealPushOfThreeRefsGivesFourQueries) {
  const std::string body = testing::testdata("git/push-three-refs.body");
  auto m = push(body);
  ASSERT_TRUE(std::holds_alternative<Queries>(m)) << summary(m);
  EXPECT_EQ(summary(m),
            "git/receive-pack on Repo::\"o/r\" ; git/push on Ref::\"o/r#refs/heads/main\" ; "
            "git/push on Ref::\"o/r#refs/heads/feature/x\" ; git/push on Ref::\"o/r#refs/tags/v1\"");
  // Starts at 1, since entry 0 is the query for the route itself and has no ids to compare.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(std::get<Queries>(m).list[i].old_id, old_sha);
    EXPECT_EQ(std::get<Queries>(m).list[i].new_id.size(), 40u);
    EXPECT_EQ(std::get<Queries>(m).list[i].context.path, "/o/r.git/git-receive-pack");
  }
  // The proxy hands over at most a 1 MiB prefix; a command reaching past it is truncated.
  std::string many;
  // Stops only once the text is longer than 1 MiB, so the prefix taken below does cut something
  // off.
  for (int i = 0; many.size() <= (1u << 20); ++i) many += pkt(old_sha + " " + new_sha + " refs/heads/b" + std::to_string(i));
  // Makes sure that the cut falls inside a line and not between two of them.
  ASSERT_NE(pkt_boundary_offset(many, 1u << 20), 0u);
  EXPECT_EQ(summary(push(std::string_view(many).substr(0, 1 << 20))), "invalid: receive-pack command list is truncated");
  // Three commands with these refs need at least 101 + 106 + 98 = 305 bytes, so 200 bytes end
  // before the flush packet.
  EXPECT_EQ(summary(push(body.substr(0, 200))), "invalid: receive-pack command list is truncated");
}

TEST(BodyPush, ARouteWithoutARepoIsRefused) {
  RequestContext ctx = request_context("github.com", "POST", "/x");
  // The body is a valid empty list, which leaves the missing repo as the only cause for refusal.
  EXPECT_EQ(summary(map_receive_pack({{"org", "o"}}, ctx, "0000")), "invalid: push route without a repo");
}

Mapping lfs(std::string_view body) {
  RequestContext ctx = request_context("github.com", "POST", "/o/r.git/info/lfs/objects/batch");
  return map_lfs_batch({{"owner", "o"}, {"repo", "r.git"}}, ctx, body, Budget());
}

TEST(BodyLfs, BatchOperationTable) {
  EXPECT_EQ(summary(lfs(testing::testdata("lfs-batch-download.json"))), "lfs/download on Repo::\"o/r\"");
  EXPECT_EQ(summary(lfs(testing::testdata("lfs-batch-upload.json"))), "lfs/upload on Repo::\"o/r\"");
  struct Case {
    std::string body, expected;
  } cases[] = {
      {R"({"operation":"download"})", "lfs/download on Repo::\"o/r\""},
      {R"( {"operation":"upload"} )", "lfs/upload on Repo::\"o/r\""},
      {R"({"operation":"Download"})", "invalid: LFS batch operation Some(\"Download\")"},
      {R"({"operation":"ve\"rify"})", "invalid: LFS batch operation Some(\"ve\\\"rify\")"},
      {R"({"operation":5})", "invalid: LFS batch operation None"},
      {R"(["download"])", "invalid: LFS batch operation None"},
      {R"({})", "invalid: LFS batch operation None"},
  };
  // A value that is not a string, a missing key and a body that is not an object all read as None,
  // while a wrong word is quoted back with its quotes escaped.
  for (const auto& c : cases) EXPECT_EQ(summary(lfs(c.body)), c.expected) << c.body;
  // Text after a complete JSON value must be refused. Only the prefix is compared, as the rest is
  // the JSON reader's own wording.
  EXPECT_TRUE(summary(lfs(R"({"operation":"download"} x)")).starts_with("invalid: LFS batch body: ")) << summary(lfs("{} x"));
  // The brackets balance, so the depth of 10000 is what has to be refused, as an ordinary error
  // and not by running out of stack.
  EXPECT_TRUE(summary(lfs(std::string(10000, '[') + std::string(10000, ']'))).starts_with("invalid: LFS batch body: "));
}

}  // namespace
}  // namespace ruletide
