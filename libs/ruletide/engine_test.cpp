/*
 * Exercises the component through its public calls: policies are loaded from text, requests are
 * built by small helpers for plain GETs, pushes and GraphQL posts, and the decisions, reasons and
 * load messages are compared. The mapping from request to queries and the generated schema are the
 * real ones, so the tests also pin action names, entity ids and the schema's groups. Policies are
 * named by position, policy0 onward, so the expected reasons depend on their order in the text.
 */
#include "ruletide/engine.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "ruletide/schema.hpp"

namespace ruletide {
namespace {

request get(std::string host, std::string path, std::vector<std::string> profiles = {}) {
  request r;
  r.session = "s7";
  r.profiles = std::move(profiles);
  r.host = std::move(host);
  r.method = "GET";
  r.path = std::move(path);
  return r;
}

// Frames one line in Git's pkt-line form: four hex digits that count themselves too, then the
// data. A push line for refs/heads/main with its capabilities is 112 bytes, so its prefix is 0074.
std::string pkt(const std::string& line) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", line.size() + 4);
  return len + line;
}

request push_request(const std::vector<std::string>& refs) {
  request r = get("github.com", "/o/r.git/git-receive-pack");
  r.method = "POST";
  std::string body;
  const std::string zero(40, '0'), one(40, '1');
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // Only the first command carries the capability list, set off by a NUL. The length 14 is given
    // because a plain literal would end at that NUL and yield an empty string.
    body += pkt(zero + " " + one + " " + refs[i] + (i == 0 ? std::string("\0report-status", 14) : "") + "\n");
  }
  // 0000 is the flush packet that ends the command list; no pack data follows.
  r.body = body + "0000";
  return r;
}

// The text is put into the JSON as it stands, so it must hold no quotes, backslashes or line
// breaks.
request graphql(const std::string& query) {
  request r = get("api.github.com", "/graphql");
  r.method = "POST";
  r.body = "{\"query\": \"" + query + "\"}";
  return r;
}

// A policy that fails to load is reported as a test failure, but the component is still returned
// with no policy in force, so its later decisions come out invalid. Warnings are overwritten, not
// appended.
Component loaded(const std::string& policy, std::vector<std::string>* warnings = nullptr) {
  Component c;
  load_result lr = c.load(policy);
  if (auto* err = std::get_if<load_err>(&lr)) ADD_FAILURE() << err->reason;
  if (auto* ok = std::get_if<load_ok>(&lr); ok && warnings) *warnings = ok->warnings;
  return c;
}

TEST(Component, DecidesBeforeAnyLoadAsNoPolicy) {
  Component c;
  decision d = c.decide(get("api.github.com", "/user"));
  ASSERT_EQ(case_of(d), decision_case::invalid);
  EXPECT_EQ(std::get<invalid>(d).reason, "no policy loaded");
  EXPECT_NE(c.describe().find("ruletide 0.0.1: github/rest-api-description "), std::string::npos);
}

TEST(Component, PermitAllAllowsWithTheQueryDescription) {
  Component c = loaded("permit(principal, action, resource);");
  decision d = c.decide(get("api.github.com", "/user"));
  ASSERT_EQ(case_of(d), decision_case::allow);
  // The resource is the web host's Site even though the request went to the API host.
  EXPECT_EQ(std::get<allow>(d).queries, std::vector<std::string>{"users/get-authenticated on Site::\"github.com\""});
}

// Forbids win over a permit and are all listed, while the overruled permit is not. An @id
// annotation does not rename a policy in the reasons, and with no policies at all the request is
// denied with an empty list.
TEST(Component, DenialsNameTheQueryAndTheDecidingPolicies) {
  struct Case {
    const char* policy;
    const char* path;
    std::vector<std::string> reasons;
  } cases[] = {
      {"forbid(principal, action == GitHub::Action::\"repos/get\", resource);\npermit(principal, action, resource);",
       "/repos/o/r", {"policy0"}},
      {"@id(\"first\") forbid(principal, action, resource);", "/repos/o/r", {"policy0"}},
      {"", "/repos/o/r", {}},
      {"forbid(principal, action, resource); permit(principal, action, resource); forbid(principal, action, resource);",
       "/repos/o/r", {"policy0", "policy2"}},
  };
  for (const auto& c : cases) {
    Component comp = loaded(c.policy);
    decision d = comp.decide(get("api.github.com", c.path));
    ASSERT_EQ(case_of(d), decision_case::deny) << c.policy;
    EXPECT_EQ(std::get<deny>(d).why.query, "repos/get on Repo::\"o/r\"");
    EXPECT_EQ(std::get<deny>(d).why.reasons, c.reasons) << c.policy;
  }
  Component after_forbid = loaded("forbid(principal, action == GitHub::Action::\"repos/get\", resource);\npermit(principal, action, resource);");
  EXPECT_EQ(case_of(after_forbid.decide(get("api.github.com", "/user"))), decision_case::allow);
}

TEST(Component, AnOverflowIsAnErrorReasonOnlyWhenNothingElsePermits) {
  // The left side is the largest 64-bit integer plus one, so the first policy fails to evaluate
  // and permits nothing. Reading /user is still allowed by the second policy; /repos/o/r has no
  // other permit, and the error becomes the only reason.
  Component c = loaded(
      "permit(principal, action, resource) when { 9223372036854775807 + 1 > 0 };\n"
      "permit(principal, action == GitHub::Action::\"users/get-authenticated\", resource);");
  EXPECT_EQ(case_of(c.decide(get("api.github.com", "/user"))), decision_case::allow);
  decision d = c.decide(get("api.github.com", "/repos/o/r"));
  ASSERT_EQ(case_of(d), decision_case::deny);
  const auto& reasons = std::get<deny>(d).why.reasons;
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].rfind("error: ", 0), 0u);
  EXPECT_NE(reasons[0].find("overflow"), std::string::npos);
}

TEST(Component, LoadRefusesNamingTheStageThatFailedAndKeepsTheEarlierPolicy) {
  Component c = loaded("permit(principal, action, resource);");
  // The first four cases fail in the parser and the last two in the validator, which the prefix
  // shows.
  struct Case {
    const char* policy;
    const char* prefix;
    const char* inside;
  } cases[] = {
      {"permit(principal,", "Cedar policy: ", "unexpected end of input"},
      {"permit(principal, action, resource) when { ip(\"1.2.3.4\").isLoopback() };", "Cedar policy: ", "not supported"},
      {"permit(principal == ?principal, action, resource);", "Cedar policy: ", "templates"},
      {"permit(principal, action, resource) when { principal.getTag(\"t\") == 1 };", "Cedar policy: ", "entity tags"},
      {"permit(principal, action == GitHub::Action::\"graphql/request\", resource);",
       "policy does not validate against the GitHub schema:\n", "graphql/request"},
      {"permit(principal, action, resource) when { resource.owner == \"o\" };",
       "policy does not validate against the GitHub schema:\n", "owner"},
  };
  for (const auto& k : cases) {
    load_result r = c.load(k.policy);
    ASSERT_EQ(r.index(), 1u) << k.policy;
    const std::string& reason = std::get<load_err>(r).reason;
    EXPECT_EQ(reason.rfind(k.prefix, 0), 0u) << reason;
    EXPECT_NE(reason.find(k.inside), std::string::npos) << reason;
  }
  // Six refused loads later, the permit loaded first is still in force.
  EXPECT_EQ(case_of(c.decide(get("api.github.com", "/user"))), decision_case::allow);
}

TEST(Component, ComparisonsOfMismatchedTypesDoNotLoad) {
  Component c;
  for (const char* cond : {"context.method == 1", "resource == \"o/r\"", "[1,2] == [\"a\"]", "{a:1} == {a:\"x\"}",
                           "{a:1} == {b:1}", "[resource] == [principal]", "resource is GitHub::Repo && resource.owner == 5",
                           "context has query && context.query == 0", "context.method != [1]",
                           "[context.method].contains(1)", "(if context.method == \"GET\" then 1 else \"a\") == 1"}) {
    const std::string policy = std::string("permit(principal, action, resource);\nforbid(principal, action, resource) when { ") +
                               cond + " };";
    load_result r = c.load(policy);
    ASSERT_EQ(r.index(), 1u) << cond;
    const std::string& reason = std::get<load_err>(r).reason;
    EXPECT_NE(reason.find("for policy `policy1`, "), std::string::npos) << reason;
    EXPECT_NE(reason.find("(line 2, column "), std::string::npos) << reason;
    EXPECT_EQ(reason.find("policy0"), std::string::npos) << reason;
  }
  // Entities of different types are never equal: no error, only never true.
  std::vector<std::string> w;
  loaded("permit(principal, action, resource) when { principal == resource };", &w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("impossible"), std::string::npos);
}

TEST(Component, UnsafeOptionalContextGivesOneMessagePerAction) {
  Component c;
  load_result r = c.load("permit(principal, action, resource) when { context.query == \"x\" };");
  ASSERT_EQ(r.index(), 1u);
  std::string text = std::get<load_err>(r).reason;
  // Newlines stand for errors: one ends the heading and the rest separate the messages, so three
  // errors give one plus two, again three.
  std::size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  // Every action that can be queried has the optional query attribute.
  std::size_t queryable = 0;
  for (const ActionDef* a : generated_schema().actions()) queryable += a->applies;
  EXPECT_EQ(lines, queryable);
  EXPECT_NE(text.find("GitHub::Action::\"repos/get\""), std::string::npos);
  // Testing for presence first makes the access valid; a refused load would be reported inside the
  // helper.
  Component ok = loaded("permit(principal, action, resource) when { context has query && context.query == \"x\" };");
  (void)ok;
}

TEST(Component, AlwaysFalseConditionLoadsWithAnImpossibleWarning) {
  std::vector<std::string> w;
  Component c = loaded("permit(principal, action, resource) when { false };", &w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("impossible"), std::string::npos);
  loaded("permit(principal, action, resource);", &w);
  EXPECT_TRUE(w.empty());
}

TEST(Component, ProfilesOwnersAndTheSiteAreAncestors) {
  // The first policy needs the ci profile and a resource under owner o; the second needs no
  // profile, but only fits a Repo of acme.
  Component c = loaded(
      "permit(principal in GitHub::Profile::\"ci\", action, resource in GitHub::Owner::\"o\");\n"
      "permit(principal, action, resource is GitHub::Repo) when { resource.owner == \"acme\" && resource in GitHub::Site::\"github.com\" };");
  EXPECT_EQ(case_of(c.decide(get("api.github.com", "/repos/o/r", {"dev", "ci"}))), decision_case::allow);
  EXPECT_EQ(case_of(c.decide(get("api.github.com", "/repos/o/r", {"dev"}))), decision_case::deny);
  EXPECT_EQ(case_of(c.decide(get("api.github.com", "/repos/acme/x"))), decision_case::allow);
  EXPECT_EQ(case_of(c.decide(push_request({"refs/heads/main"}))), decision_case::deny);
  request pushed = push_request({"refs/heads/main"});
  pushed.profiles = {"ci"};
  // The Ref is two levels below the Owner, so this passes only if ancestry is followed through the
  // Repo.
  EXPECT_EQ(case_of(c.decide(pushed)), decision_case::allow);
}

TEST(Component, PushStopsAtTheFirstForbiddenRef) {
  Component c = loaded(
      "permit(principal, action, resource);\n"
      "forbid(principal, action == GitHub::Action::\"git/push\", resource) when { resource.name == \"refs/heads/b\" };");
  // Ref a passes and b meets the forbid, so the denial names b and c is never decided.
  decision d = c.decide(push_request({"refs/heads/a", "refs/heads/b", "refs/heads/c"}));
  ASSERT_EQ(case_of(d), decision_case::deny);
  EXPECT_EQ(std::get<deny>(d).why.query, "git/push on Ref::\"o/r#refs/heads/b\"");
  EXPECT_EQ(std::get<deny>(d).why.reasons, std::vector<std::string>{"policy1"});
  // With the body missing the pushed refs cannot be known, and the answer asks for it instead of
  // allowing or denying.
  request no_body = push_request({"refs/heads/a"});
  no_body.body.reset();
  EXPECT_EQ(case_of(c.decide(no_body)), decision_case::needs_body);
}

TEST(Component, GraphqlQueriesThatDoNotFitTheSchemaAreRefusedAsRequests) {
  Component c = loaded("permit(principal, action, resource);");
  // The field relay returns the type Query, which gives the action graphql/Query. The schema has
  // no such action, so the request check refuses it although the policy permits everything.
  decision d = c.decide(graphql("query { relay { __typename } }"));
  ASSERT_EQ(case_of(d), decision_case::deny);
  ASSERT_EQ(std::get<deny>(d).why.reasons.size(), 1u);
  EXPECT_EQ(std::get<deny>(d).why.reasons[0].rfind("request: ", 0), 0u);
  EXPECT_NE(std::get<deny>(d).why.reasons[0].find("graphql/Query"), std::string::npos);
  EXPECT_EQ(case_of(c.decide(graphql("query { viewer { login } }"))), decision_case::allow);
}

TEST(GeneratedSchema, GroupsFollowAccessAndPermissions) {
  const CedarSchema& s = generated_schema();
  auto a = [&](const char* id) { return EntityUid{"GitHub::Action", id}; };
  EXPECT_TRUE(s.action_in(a("repos/get"), a("read")));
  EXPECT_FALSE(s.action_in(a("repos/get"), a("write")));
  for (const char* w : {"git/push", "lfs/upload", "git/receive-pack", "git/update-ref"}) {
    EXPECT_TRUE(s.action_in(a(w), a("write"))) << w;
    EXPECT_TRUE(s.action_in(a(w), a("permission/contents:write"))) << w;
  }
  EXPECT_TRUE(s.action_in(a("graphql/AddStarPayload"), a("other:read")));
  EXPECT_EQ(s.action(a("graphql/request")), nullptr);
  EXPECT_EQ(s.action(a("graphql/Query")), nullptr);
  EXPECT_EQ(s.action(a("repos:admin")), nullptr);
  struct Applies {
    const char* id;
    std::vector<std::string> resources;
  } applies[] = {{"gist/get-raw", {"Owner"}},
                 {"objects/download-asset", {"Site"}},
                 {"repos/create-using-template", {"Site"}},
                 {"git/push", {"Ref"}},
                 {"lfs/download", {"Repo", "Site"}},
                 {"unknown", {"Repo", "Owner", "Site"}}};
  for (const auto& k : applies) {
    const ActionDef* def = s.action(a(k.id));
    ASSERT_NE(def, nullptr) << k.id;
    EXPECT_EQ(def->resource_types, k.resources) << k.id;
  }
  // The writer gives the format the reference evaluator reads.
  auto j = s.to_json();
  int repeats = 0;
  for (const auto& m : j["GitHub"]["actions"]["git/update-ref"]["memberOf"]) repeats += m["id"] == "permission/contents:write";
  // The export keeps a group listed twice as two entries rather than merging them.
  EXPECT_EQ(repeats, 2);
  EXPECT_EQ(j["GitHub"]["commonTypes"]["Context"]["attributes"]["query"]["required"], false);
}

}  // namespace
}  // namespace ruletide
