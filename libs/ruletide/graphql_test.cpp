/*
 * Checks what GraphQL request bodies map to, from one-field queries to refused, very deep and
 * randomly damaged documents. Most tests wrap a query text in a JSON body, map it with the loaded
 * schema table and compare a one-line summary: entries joined by " ; ", or a text starting with
 * "invalid: ". The others look into the mapping's query list, send a whole request through
 * map_request, or call the document parser directly. The expected strings rest on the table's
 * types and fields, so a change to the table can change them.
 */
#include "ruletide/graphql.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ruletide/body.hpp"
#include "ruletide/test_util.hpp"

namespace ruletide {
namespace {

using testing::summary;

// A null variables argument leaves the member out altogether. dump() throws on text that is not
// valid UTF-8, so damaged bytes cannot be tested through this helper.
std::string body_of(const std::string& query, nlohmann::json variables = nullptr) {
  nlohmann::json b{{"query", query}};
  if (!variables.is_null()) b["variables"] = std::move(variables);
  return b.dump();
}

// The tests check what a document maps to, not how fast: a loaded machine
// must not run out of the host's budget first.
Mapping gql_body(std::string_view body) {
  RequestContext ctx = request_context("api.github.com", "POST", "/graphql");
  return map_graphql(load_table().graphql, ctx, body, Budget(std::chrono::seconds(60)));
}

std::string gql(const std::string& query, nlohmann::json variables = nullptr) {
  return summary(gql_body(body_of(query, std::move(variables))));
}

// The resource expected where no argument names an owner or a repository. It starts with a space
// so that it can be appended to an action's name.
const char* site = " on Site::\"github.com\"";

// The cases also pin down that names from arguments are lowercased ("O" and "S" give o/s), that a
// login which is not a string falls back to the site, and that a type met twice on one resource is
// listed once. The expected order need not be the document's: addStar comes before removeStar.
TEST(Graphql, QueriesMapToTheTypesTheyTouch) {
  struct Case {
    std::string query, expected;
  } cases[] = {
      {"query { viewer { login } }", std::string("graphql/User") + site},
      {"{ viewer { login } }", std::string("graphql/User") + site},
      {R"({ repository(owner: "o", name: "r") { issues(first: 1) { nodes { author { login } } } } })",
       R"(graphql/Actor on Repo::"o/r" ; graphql/Issue on Repo::"o/r" ; graphql/IssueConnection on Repo::"o/r" ; )"
       R"(graphql/Repository on Repo::"o/r")"},
      {R"({ a: repository(owner: "o", name: "r") { id } b: repository(owner: "O", name: "S") { id } })",
       R"(graphql/Repository on Repo::"o/r" ; graphql/Repository on Repo::"o/s")"},
      {R"({ organization(login: 5) { id } })", std::string("graphql/Organization") + site},
      {R"({ organization(login: "Acme") { id } })", R"(graphql/Organization on Owner::"acme")"},
      {R"({ user(login: """  Bob""") { id } })", R"(graphql/User on Owner::"  bob")"},
      {"{ viewer { nosuch } }", std::string("graphql/User") + site + " ; unknown" + site},
      {"{ nosuch }", std::string("unknown") + site},
      {"{ __schema { types { name } } }", std::string("graphql/__schema") + site},
      {"{ __type(name: \"User\") { name } }", std::string("graphql/__schema") + site},
      {R"({ search(query: "x", type: REPOSITORY, first: 1) { nodes { __typename } } })",
       std::string("graphql/SearchResultItem") + site + " ; graphql/SearchResultItemConnection" + site},
      {R"({ search(query: "x", type: REPOSITORY, first: 1) { nodes { id } } })",
       std::string("graphql/SearchResultItem") + site + " ; graphql/SearchResultItemConnection" + site +
           " ; unknown" + site},
      {R"({ search(query: "x", type: REPOSITORY, first: 1) { nodes { ... on Repository { name } ... on Nope { x } } } })",
       std::string("graphql/Repository") + site + " ; graphql/SearchResultItem" + site +
           " ; graphql/SearchResultItemConnection" + site + " ; unknown" + site},
      {"{ relay { viewer { login } } }", std::string("graphql/Query") + site + " ; graphql/User" + site},
      {"query A { rateLimit { remaining } } query B { viewer { login } }",
       std::string("graphql/RateLimit") + site + " ; graphql/User" + site},
      {"mutation { removeStar(input: {}) { clientMutationId } addStar(input: {}) { starrable { id } } }",
       std::string("graphql/addStar") + site + " ; graphql/removeStar" + site},
      {"mutation { nope __typename }", std::string("unknown") + site},
      {"subscription S { x }", std::string("unknown") + site},
      {"{ viewer { login } viewer { name } }", std::string("graphql/User") + site},
  };
  for (const auto& c : cases) EXPECT_EQ(gql(c.query), c.expected) << c.query;
}

// O and O2 spread each other, so expansion must end on a cycle, and PR spreads a fragment that is
// not defined, which has to show up as unknown.
TEST(Graphql, FragmentsAreExpandedAndCyclesEnd) {
  const std::string query = R"(
    query Repo($o: String!, $n: String = "ignored") {
      ...Top
      repository(owner: $o, name: $n) { ...R }
    }
    fragment Top on Query { viewer { login } }
    fragment R on Repository { owner { ...O } pullRequests(first: 1) { nodes { ...PR } } }
    fragment O on RepositoryOwner { login ...O2 }
    fragment O2 on RepositoryOwner { ...O }
    fragment PR on PullRequest { ...Missing title }
  )";
  // $n has no value: only the default names it, and defaults do not count.
  EXPECT_EQ(gql(query, {{"o", "Octo"}}),
            std::string("graphql/User") + site + " ; graphql/PullRequest" + site +
                " ; graphql/PullRequestConnection" + site + " ; graphql/Repository" + site +
                " ; graphql/RepositoryOwner" + site + " ; unknown" + site);
  // With both variables given, everything below repository moves to the repository, while the
  // viewer from Top stays on the site.
  EXPECT_EQ(gql(query, {{"o", "Octo"}, {"n", "Hello"}}),
            std::string("graphql/User") + site +
                R"( ; graphql/PullRequest on Repo::"octo/hello" ; graphql/PullRequestConnection on Repo::"octo/hello")"
                R"( ; graphql/Repository on Repo::"octo/hello" ; graphql/RepositoryOwner on Repo::"octo/hello")"
                R"( ; unknown on Repo::"octo/hello")");
  // A number for $o must not refuse the request. Only the first 12 characters, the length of
  // "graphql/User", are compared, so the test leaves open what the repository part maps to.
  EXPECT_EQ(gql(query, {{"o", 1}, {"n", "x"}}).substr(0, 12), "graphql/User");
}

TEST(Graphql, NamedOperationsCarryTheirNameInTheContext) {
  // A and C both touch User on the site, so three operations give two queries, and the shared one
  // carries the name of the first.
  auto m = gql_body(body_of("query A { viewer { login } } { rateLimit { cost } } query C { viewer { id } }"));
  auto& q = std::get<Queries>(m).list;
  // ASSERT, not EXPECT: the lines below index the list and must not run if it is shorter.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].operation, "A");
  EXPECT_EQ(q[1].operation, std::nullopt);
  EXPECT_EQ(q[0].kind, ContextKind::GraphqlContext);
  EXPECT_EQ(q[0].context.path, "/graphql");
}

TEST(Graphql, BodiesAndDocumentsThatAreRefused) {
  const std::string not_json = "GraphQL request body is not JSON with a query: ";
  auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
  EXPECT_TRUE(starts(summary(gql_body("")), "invalid: " + not_json));
  EXPECT_TRUE(starts(summary(gql_body("[1]")), "invalid: " + not_json));
  EXPECT_TRUE(starts(summary(gql_body(R"({"query": 1})")), "invalid: " + not_json));
  EXPECT_TRUE(starts(summary(gql_body(R"({"variables": {}})")), "invalid: " + not_json));
  // This document parses, but asking only for __typename touches nothing, so it ends with the same
  // message as a document holding just a fragment.
  EXPECT_EQ(gql("{ __typename }"), "invalid: GraphQL document has no operation");
  EXPECT_EQ(gql("fragment F on User { login }"), "invalid: GraphQL document has no operation");
  // Each text breaks one rule of the parser, among them an empty document, an empty selection set,
  // a leading zero, an unknown escape, a fragment named "on", an unclosed list type and a stray
  // closing brace.
  for (const char* bad : {"", "{", "{ }", "{ viewer { login }", "type Query { a: Int }", "{ a(x: ) }", "{ a(x: 01) }",
                          "{ a(x: \"\\q\") }", "fragment on on User { a }", "query ($v: [[Int!]) { a }", "{ a } }"})
    EXPECT_TRUE(starts(gql(bad), "invalid: GraphQL document: ")) << bad << " -> " << gql(bad);
  // A declared gzip body that is not gzip reads as empty JSON.
  auto decoded = decode_body({{"content-encoding", "gzip"}}, body_of("{ viewer { login } }"), Budget());
  EXPECT_TRUE(starts(summary(gql_body(std::get<std::string>(decoded))), "invalid: " + not_json));
}

// `depth` selection sets, the operation's own included.
std::string nested(int depth) {
  std::string q;
  // The innermost set asks for __typename and the others for relay, which leads back to Query:
  // nested(2) opens with "{ relay { __typename ".
  for (int i = 0; i < depth; ++i) q += i + 1 < depth ? "{ relay " : "{ __typename ";
  for (int i = 0; i < depth; ++i) q += " }";
  return q;
}

TEST(Graphql, FiftyNestedSelectionSetsAreAcceptedFiftyOneRefused) {
  EXPECT_EQ(gql(nested(50)), std::string("graphql/Query") + site);
  std::string refused = gql(nested(51));
  EXPECT_TRUE(refused.starts_with("invalid: GraphQL document: ")) << refused;
  // Makes sure the depth limit refused the document and not some slip in its syntax.
  EXPECT_NE(refused.find("nested more than 50"), std::string::npos) << refused;
  // Fragments count as levels too.
  std::string frag = "{ ";
  // The operation's own set plus 50 inline fragments make 51 levels, one too many, and the 51
  // closing braces keep the text balanced.
  for (int i = 0; i < 50; ++i) frag += "... { ";
  frag += "viewer";
  for (int i = 0; i < 51; ++i) frag += " }";
  EXPECT_TRUE(gql(frag).starts_with("invalid: GraphQL document: "));
}

TEST(Graphql, HostileDocumentsEndWithAMessage) {
  const size_t n = 200000;
  // The brackets are balanced, so nothing but the depth limit can refuse this value, and it does
  // so long before the recursion gets near 200000 calls.
  std::string deep_value = "{ a(x: " + std::string(n, '[') + std::string(n, ']') + ") }";
  EXPECT_TRUE(gql(deep_value).starts_with("invalid: GraphQL document: "));
  std::string deep_object = "{ a(x: ";
  for (size_t i = 0; i < n; ++i) deep_object += "{a:";
  EXPECT_TRUE(gql(deep_object).starts_with("invalid: GraphQL document: "));
  // This is well-formed JSON, but an array without a query.
  std::string deep_json = std::string(n, '[') + std::string(n, ']');
  EXPECT_TRUE(summary(gql_body(deep_json)).starts_with("invalid: GraphQL request body is not JSON with a query: "));
  // Fails at the second brace already, since a selection has to start with a name or "...".
  std::string deep_braces(n, '{');
  EXPECT_TRUE(gql(deep_braces).starts_with("invalid: GraphQL document: "));
  // Fragments that each spread the next one twice would make 2^40 walks if
  // each spread were expanded anew; at the top level too.
  std::string fan = "{ viewer { ...F0 } ...Q0 }";
  for (int i = 0; i < 40; ++i) {
    std::string next = std::to_string(i + 1);
    fan += " fragment F" + std::to_string(i) + " on User { login ...F" + next + " ...F" + next + " }";
    fan += " fragment Q" + std::to_string(i) + " on Query { viewer { id } ...Q" + next + " ...Q" + next + " }";
  }
  // F40 leads back to F0 and closes a cycle, while Q40 ends the other chain with a field of its
  // own: RateLimit in the result shows that the chain was followed to its end.
  fan += " fragment F40 on User { ...F0 } fragment Q40 on Query { rateLimit { cost } }";
  EXPECT_EQ(gql(fan), std::string("graphql/User") + site + " ; graphql/RateLimit" + site);
}

// Each fragment is only one set deep as written, so the parser's limit of 50 never applies; the
// depth appears only when the spreads are expanded. The chain is tried below a field and directly
// at the query's root.
TEST(Graphql, ALongChainOfFragmentsIsRefusedNotFollowedDown) {
  auto chain = [](int n, const char* on) {
    std::string q = std::string("{ ") + (std::string(on) == "User" ? "viewer { ...F0 } }" : "...F0 }");
    for (int i = 0; i < n; ++i)
      q += " fragment F" + std::to_string(i) + " on " + on + " { ...F" + std::to_string(i + 1) + " }";
    return q + " fragment F" + std::to_string(n) + " on " + on + " { __typename }";
  };
  EXPECT_EQ(gql(chain(200, "User")), std::string("graphql/User") + site);
  for (const char* on : {"User", "Query"}) {
    std::string refused = gql(chain(100000, on));
    EXPECT_EQ(refused, "invalid: GraphQL document: fragments nest selection sets more than 256 deep") << on;
  }
}

TEST(Graphql, AnExpiredBudgetEndsTheCall) {
  RequestContext ctx = request_context("api.github.com", "POST", "/graphql");
  std::string q = "{ viewer { login } }";
  // Seven tokens per fragment make 14000 in all, enough for the lexer's check at every 1024th
  // token to run.
  for (int i = 0; i < 2000; ++i) q += " fragment F" + std::to_string(i) + " on User { login }";
  EXPECT_THROW(map_graphql(load_table().graphql, ctx, body_of(q), Budget(std::chrono::milliseconds(0))),
               deadline_passed);
}

}  // namespace
}  // namespace ruletide

namespace ruletide {
namespace {

// The steps build on one request object, so their order matters: plain body, then a gzip header
// over the still plain body, then a body that really is gzipped, then none.
TEST(GraphqlRequest, GhPullRequestListSentGzippedMapsToTheRepository) {
  const std::string body = testing::testdata("gh-pr-list.json");
  request req = testing::make_request("api.github.com", "POST", "/graphql");
  req.headers = {{"content-type", "application/json"}};
  req.body = body;
  const std::string expected =
      R"(graphql/PageInfo on Repo::"cli/cli" ; graphql/PullRequest on Repo::"cli/cli" ; )"
      R"(graphql/PullRequestConnection on Repo::"cli/cli" ; graphql/Repository on Repo::"cli/cli" ; )"
      R"(graphql/RepositoryOwner on Repo::"cli/cli" ; graphql/User on Repo::"cli/cli")";
  EXPECT_EQ(summary(map_request(req, Budget())), expected);
  req.headers.emplace_back("content-encoding", "gzip");
  EXPECT_TRUE(summary(map_request(req, Budget())).starts_with("invalid: GraphQL request body is not JSON"));
  req.body = testing::gzip_text(body);
  EXPECT_EQ(summary(map_request(req, Budget())), expected);
  // An absent body is not an error: the mapping asks for it instead of refusing the request.
  req.body.reset();
  EXPECT_EQ(summary(map_request(req, Budget())), "needs body");
}

}  // namespace
}  // namespace ruletide

namespace ruletide {
namespace {

// Mutated copies of a real document: each is parsed to a document or a
// message, never a crash or a hang.
TEST(GraphqlParser, MutatedDocumentsEndInADocumentOrAMessage) {
  const std::string base = nlohmann::json::parse(testing::testdata("gh-pr-list.json"))["query"];
  const std::string alphabet = "{}()[]:$@!.=\"\\ \n#,aZ_09-e\xc3\xa9\x00";
  // A fixed start makes every run produce the same documents, so a failure can be repeated.
  uint64_t state = 20261215;
  auto next = [&] {
    // A linear congruential generator that relies on unsigned overflow wrapping at 2^64. The shift
    // below keeps the upper 31 bits, as the low bits of such a generator repeat after short
    // periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(state >> 33);
  };
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc = base;
    for (int edits = 1 + next() % 4; edits > 0; --edits) {
      // The added one allows an insertion at the very end and keeps the modulus from being zero
      // once a cut has emptied the document.
      size_t at = next() % (doc.size() + 1);
      switch (next() % 3) {
        case 0: doc.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 1: if (at < doc.size()) doc.erase(at, 1 + next() % 8); break;
        default: doc = doc.substr(0, at); break;
      }
    }
    auto r = graphql::parse_document(doc, Budget());
    if (auto* msg = std::get_if<std::string>(&r)) {
      EXPECT_TRUE(msg->starts_with("line ")) << *msg;
    } else {
      ++parsed;
    }
  }
  // Guards the test itself: if no damaged copy still parsed, only the error path would have been
  // exercised.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace ruletide
