/*
 * Checks the mapping from both ends. Recorded request lines and tool traffic go through
 * map_request with the compiled-in table and are compared as summary texts, while small case lists
 * pin down path splitting, resources, contexts and the need for a body. Route order is tested on a
 * table built here, so those cases don't depend on which real rows exist.
 */
#include "ruletide/map.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ruletide/test_util.hpp"

namespace ruletide {
namespace {

using testing::make_request;
using testing::summary;

// Passes no body, so a route that reads its operation from the body maps to NeedsBody here.
Mapping map_line(const std::string& host, const std::string& method, const std::string& target) {
  return map_request(make_request(host, method, target), std::nullopt, Budget());
}

TEST(MapRequests, RecordedRequestLinesMapToTheirOperations) {
  std::istringstream lines(testing::testdata("requests.txt"));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line reads "host method target => summary"; the separator is four characters long, hence
    // the + 4 below.
    auto arrow = line.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << line;
    std::istringstream head(line.substr(0, arrow));
    std::string host, method, target;
    head >> host >> method >> target;
    EXPECT_EQ(summary(map_line(host, method, target)), line.substr(arrow + 4)) << line;
    ++checked;
  }
  // Without this, an empty or fully commented-out file would pass with nothing checked.
  EXPECT_GT(checked, 0);
}

TEST(MapRequests, ContextKeepsPathAndQueryAsSent) {
  // The cases separate an absent query from an empty one and show that a second "?" stays inside
  // the query. Whether a route matches does not matter, since an unknown query carries the same
  // context.
  struct Case {
    std::string host, method, target, path;
    std::optional<std::string> query;
  } cases[] = {
      {"API.GITHUB.COM", "GET", "//repos/o/r", "//repos/o/r", std::nullopt},
      {"api.github.com", "get", "/repos/o/r?", "/repos/o/r", ""},
      {"api.github.com", "GET", "/repos/ACME/r?a=1?b", "/repos/ACME/r", "a=1?b"},
  };
  for (const auto& c : cases) {
    auto m = map_line(c.host, c.method, c.target);
    auto* q = std::get_if<Queries>(&m);
    ASSERT_TRUE(q) << c.target;
    ASSERT_EQ(q->list.size(), 1u);
    const auto& ctx = q->list[0].context;
    EXPECT_EQ(ctx.method, c.method);
    EXPECT_EQ(ctx.host, "api.github.com");
    EXPECT_EQ(ctx.path, c.path);
    EXPECT_EQ(ctx.query, c.query);
    EXPECT_EQ(q->list[0].kind, ContextKind::Context);
  }
}

TEST(MapRequests, ResourceAttributesAreLowerCaseButRefsKeepTheirCase) {
  auto res = resource_for({{"owner", "ACME"}, {"repo", "Secret.git"}});
  ASSERT_TRUE(std::holds_alternative<ResourceRef>(res));
  EXPECT_EQ(std::get<Repo>(std::get<ResourceRef>(res)), (Repo{"acme", "secret"}));
  EXPECT_EQ(entity_id(Ref{"o", "r", "refs/heads/Main"}), "o/r#refs/heads/Main");
  // With both names present, org is looked up before username.
  EXPECT_EQ(std::get<Owner>(std::get<ResourceRef>(resource_for({{"org", "Acme"}, {"username", "bob"}}))),
            Owner{"acme"});
  // The template_ names are not read as owner and repo, and an owner alone names no repository, so
  // the site is left.
  EXPECT_TRUE(std::holds_alternative<Site>(
      std::get<ResourceRef>(resource_for({{"template_owner", "t"}, {"template_repo", "tr"}, {"owner", "o"}}))));
  // "%6F" decodes to "o", so this would be another spelling of "bobb" without its last letter,
  // "bob"; it is refused and not decoded.
  EXPECT_TRUE(std::holds_alternative<Invalid>(resource_for({{"username", "b%6Fb"}})));
}

TEST(MapRequests, NeedsBodyOnlyForTheThreeBodyRoutes) {
  // The upper-case host matches because needs_body lowers it, while the lower-case method in the
  // last case does not. The "?x" case shows that a query is ignored.
  struct Case {
    const char *host, *method, *path;
    bool expected;
  } cases[] = {
      {"github.com", "POST", "/o/r.git/git-receive-pack", true},
      {"github.com", "POST", "/o/r/info/lfs/objects/batch", true},
      {"api.github.com", "POST", "/graphql", true},
      {"API.github.com", "POST", "/graphql?x", true},
      {"api.github.com", "GET", "/graphql", false},
      {"github.com", "POST", "/o/r.git/git-upload-pack", false},
      {"api.github.com", "POST", "/repos/o/r/issues", false},
      {"github.com", "post", "/o/r.git/git-receive-pack", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_body(c.host, c.method, c.path), c.expected) << c.method << " " << c.path;
}

TEST(MapSegments, LeadingAndTrailingSlashesGoInnerEmptySegmentsStay) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_segments(""), V{});
  EXPECT_EQ(path_segments("//"), V{});
  EXPECT_EQ(path_segments("/repos//r/"), (V{"repos", "", "r"}));
  EXPECT_EQ(path_segments("a"), V{"a"});
}

// A table made for the matcher: the real one does not show every rule.
OperationTable synthetic_table() {
  OperationTable t;
  auto row = [&](std::string id, std::string path, std::vector<std::string> multi = {}) {
    RestOp op;
    op.id = std::move(id);
    op.method = "GET";
    op.host = "api.github.com";
    op.path = std::move(path);
    op.category = "x";
    op.access = "read";
    op.multi = std::move(multi);
    t.rest.push_back(std::move(op));
  };
  // The rows are deliberately out of rank order: this one is added before "x/literal-b" but must
  // be tried after it, so the test fails if the map keeps plain table order.
  row("x/multi-first", "/a/{m}/b", {"m"});
  row("x/two-params", "/a/{p}/{q}");
  row("x/literal-b", "/a/{p}/b");
  row("x/middle", "/c/{m}/d/{e}", {"m"});
  row("x/root", "/");
  // Same shape as "x/literal-b" and added later, so it should lose the tie.
  row("x/later", "/a/{z}/b");
  return t;
}

TEST(MapRoutes, MoreLiteralsWinThenSingleSegmentThenTableOrder) {
  // The table needs a name of its own: the map keeps pointers to its rows, and a temporary would
  // leave them dangling.
  const OperationTable table = synthetic_table();
  const RouteMap map(table);
  // "/a//b" skips "x/literal-b" because a plain parameter refuses an empty segment, then matches
  // the multi route. "/c/1/d/" loses its trailing slash, leaving 3 segments for a template of 4.
  // "/A/x/b" fails because literals are compared with case.
  struct Case {
    const char* path;
    const char* id;  // nullptr: no route
    Params params;
  } cases[] = {
      // two literals, no multi: literal-b before the multi route and before "later"
      {"/a/x/b", "x/literal-b", {{"p", "x"}}},
      // only the multi route takes several segments, empty ones kept
      {"/a/x//y/b", "x/multi-first", {{"m", "x//y"}}},
      {"/a/x/y", "x/two-params", {{"p", "x"}, {"q", "y"}}},
      {"/a//b", "x/multi-first", {{"m", ""}}},
      {"/c/1/2/d/3", "x/middle", {{"m", "1/2"}, {"e", "3"}}},
      {"/c/1/d/", nullptr, {}},
      {"/", "x/root", {}},
      {"//", "x/root", {}},
      {"", "x/root", {}},
      {"/A/x/b", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto m = match_route(map, "api.github.com", "GET", c.path);
    if (!c.id) {
      // The message reads m only when the expectation fails, which is when m holds a match.
      EXPECT_FALSE(m) << c.path << " chose " << m->entry->id();
      continue;
    }
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->entry->id(), c.id) << c.path;
    EXPECT_EQ(m->params, c.params) << c.path;
  }
  // Unlike needs_body, match_route leaves lower-casing the host to its caller.
  EXPECT_FALSE(match_route(map, "API.github.com", "GET", "/"));
  EXPECT_FALSE(match_route(map, "api.github.com", "POST", "/"));
}

TEST(MapQueries, DescriptionNamesTypeAndQuotedId) {
  RequestContext ctx = request_context("api.github.com", "GET", "/");
  EXPECT_EQ(describe_query({"repos/get", Repo{"o", "r"}, ContextKind::Context, ctx}), "repos/get on Repo::\"o/r\"");
  EXPECT_EQ(describe_query({"git/push", Ref{"o", "r", "refs/heads/main"}, ContextKind::PushContext, ctx}),
            "git/push on Ref::\"o/r#refs/heads/main\"");
  EXPECT_EQ(describe_query({"unknown", Site{}, ContextKind::Context, ctx}), "unknown on Site::\"github.com\"");
}

}  // namespace
}  // namespace ruletide

namespace ruletide {
namespace {

// What curl, gh and git-lfs really sent (tests/ruletide/record_tools.py):
// line N of tools/requests.txt with tools/bodies/NN.body, if any, maps to
// line N of tools/expected.txt.
TEST(MapRequests, RecordedToolTrafficWithItsBodiesMapsToItsOperations) {
  std::istringstream requests(testing::testdata("tools/requests.txt"));
  std::istringstream expected(testing::testdata("tools/expected.txt"));
  std::string line, want;
  // Counting starts at 0, so the first request pairs with 00.body.
  for (int n = 0; std::getline(requests, line); ++n) {
    ASSERT_TRUE(std::getline(expected, want)) << "no expected mapping for " << line;
    std::istringstream head(line);
    std::string host, method, target;
    head >> host >> method >> target;
    request req = testing::make_request(host, method, target);
    req.headers = {{"content-type", "application/json"}};
    const std::string body_file = fmt::format("{}/libs/ruletide/testdata/tools/bodies/{:02d}.body", FERROWLIGHT_SOURCE_DIR, n);
    // Without a body file the request's body stays unset, which differs from an empty one: a body
    // route then maps to NeedsBody.
    if (std::filesystem::exists(body_file)) req.body = testing::read_file(body_file);
    EXPECT_EQ(summary(map_request(req, Budget())), want) << line;
  }
  // The loop catches too few expected lines; this catches too many, so the two files must have
  // equal length.
  EXPECT_FALSE(std::getline(expected, want)) << "an expected mapping without its request: " << want;
}

}  // namespace
}  // namespace ruletide
