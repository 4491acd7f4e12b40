// Compares our policy engine with the reference evaluator: the same policies,
// schema, entities and requests go to both; parsing, strict validation,
// impossible-policy warnings, decisions (with their determining and failing
// policies) and request checks must agree. Hand-written cases cover the
// language; generated ones (fixed seed, bounded count) cover combinations.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "ruletide/cedar/parser.hpp"
#include "ruletide/cedar/testdata/github_like.hpp"
#include "ruletide/cedar/validator.hpp"
#include "ruletide/schema.hpp"

using namespace ruletide;
using json = nlohmann::json;
using testdata::gh;

namespace {

// One request in a form that both sides can be fed from. The action is a bare id, to which main
// adds the type GitHub::Action, and the profiles become the parents of the principal.
struct Req {
  EntityUid principal;
  std::vector<std::string> profiles;
  std::string action;
  EntityUid resource;
  ValueRecord context;
};

// Every context gets method, host and path; more adds string attributes, and one with a name
// already there replaces it.
ValueRecord ctx(const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> more = {}) {
  ValueRecord r{{"method", Value::string(method)}, {"host", Value::string("api.github.com")}, {"path", Value::string(path)}};
  for (auto& [k, v] : more) r[k] = Value::string(v);
  return r;
}

// The position in this list is the index under which main looks up the reference's answer. The
// names query, operation, old and new are set on some rows only, so a policy that reads one
// without a has test decides some requests and fails on others.
std::vector<Req> requests() {
  auto s1 = gh("Session", "s1"), s2 = gh("Session", "s2");
  return {
      {s1, {"ci"}, "repos/get", gh("Repo", "o/r"), ctx("GET", "/repos/o/r")},
      {s2, {}, "repos/get", gh("Repo", "acme/secret"), ctx("GET", "/repos/acme/secret", {{"query", "a=1"}})},
      {s1, {"ci"}, "users/get-authenticated", gh("Site", "github.com"), ctx("GET", "/user")},
      {s2, {}, "orgs/get", gh("Owner", "o"), ctx("GET", "/orgs/o")},
      {s1, {"ci", "dev"}, "git/push", gh("Ref", "o/r#refs/heads/main"), ctx("POST", "/o/r.git/git-receive-pack", {{"old", "0"}, {"new", "1"}})},
      {s2, {}, "git/update-ref", gh("Repo", "o/r"), ctx("PATCH", "/repos/o/r/git/refs/heads/x")},
      {s1, {"ci"}, "lfs/download", gh("Site", "github.com"), ctx("POST", "/o/r.git/info/lfs/objects/batch")},
      {s2, {}, "graphql/Repository", gh("Owner", "o"), ctx("POST", "/graphql", {{"operation", "Q"}})},
      {s1, {}, "unknown", gh("Repo", "o/r"), ctx("POST", "/graphql", {{"operation", "Q"}})},
      {s1, {}, "graphql/Query", gh("Site", "github.com"), ctx("POST", "/graphql")},
      {s1, {}, "repos/get", gh("Owner", "o"), ctx("GET", "/repos/o")},
      {s2, {"ci"}, "repos/delete", gh("Repo", "o/r"), ctx("DELETE", "/repos/o/r")},
      {s1, {}, "read", gh("Site", "github.com"), ctx("GET", "/")},
  };
}

// Order matters here. The first entry is the one for which main also compares the request checks,
// and with the generated schema only the first 12 entries are sent for decisions, so a case
// inserted near the top pushes another one out. New cases are best added at the end, which also
// keeps the case numbers in mismatch reports stable for this list.
const std::vector<std::string> hand_written = {
    "",
    "permit(principal, action, resource);",
    "forbid(principal, action == GitHub::Action::\"repos/get\", resource); permit(principal, action, resource);",
    "forbid(principal, action, resource);",
    "permit(principal, action, resource) when { 9223372036854775807 + 1 > 0 };",
    "permit(principal, action, resource) when { -9223372036854775808 - 1 < 0 }; permit(principal, action == GitHub::Action::\"repos/get\", resource);",
    "@id(\"x\") permit(principal, action, resource);",
    "@id(\"x\") @note forbid(principal, action, resource) unless { false };",
    "permit(principal,",
    "permit(principal, action == GitHub::Action::\"graphql/request\", resource);",
    "permit(principal, action, resource) when { false };",
    "permit(principal, action, resource) when { context.query == \"x\" };",
    "permit(principal, action, resource) when { context has query && context.query == \"a=1\" };",
    "permit(principal in GitHub::Profile::\"ci\", action, resource in GitHub::Owner::\"o\");",
    "permit(principal, action, resource) when { resource.owner == \"o\" };",
    "permit(principal, action, resource) when { resource is GitHub::Repo && resource.owner == \"o\" };",
    "permit(principal, action in GitHub::Action::\"read\", resource);",
    "permit(principal, action in [GitHub::Action::\"git:write\", GitHub::Action::\"repos:read\"], resource);",
    "permit(principal, action in GitHub::Action::\"permission/contents:write\", resource is GitHub::Ref in GitHub::Repo::\"o/r\");",
    "permit(principal, action == GitHub::Action::\"read\", resource);",
    "permit(principal is GitHub::Session, action, resource is GitHub::Repo) when { resource.full_name like \"o/*\" };",
    "permit(principal, action, resource) when { resource is GitHub::Ref && resource.name like \"refs/heads/*\" };",
    "forbid(principal, action, resource) when { context.path like \"*secret*\" }; permit(principal, action, resource);",
    "permit(principal, action, resource) when { context.method != \"DELETE\" && (context.method == \"GET\" || context.method == \"POST\") };",
    "permit(principal, action, resource) when { if context.method == \"GET\" then true else principal in GitHub::Profile::\"ci\" };",
    "permit(principal, action, resource) when { [\"GET\", \"HEAD\"].contains(context.method) };",
    "permit(principal, action, resource) when { [\"GET\", \"HEAD\"].containsAll([context.method]) || [1, 2].containsAny([2]) };",
    "permit(principal, action, resource) when { [1].isEmpty() };",
    "permit(principal, action, resource) when { [].isEmpty() };",
    "permit(principal, action, resource) when { {a: 1, \"b c\": \"x\"}.a == 1 && {a: 1}[\"a\"] < 2 };",
    "permit(principal, action, resource) when { 1 == \"a\" };",
    "permit(principal, action, resource) when { resource == GitHub::Repo::\"o/r\" };",
    "permit(principal == GitHub::Session::\"s1\", action, resource) when { principal == GitHub::Session::\"s1\" };",
    "permit(principal, action, resource) when { principal == GitHub::Repo::\"o/r\" };",
    "permit(principal, action, resource) when { action == GitHub::Action::\"repos/get\" };",
    "permit(principal, action == GitHub::Action::\"repos/get\", resource) when { action == GitHub::Action::\"orgs/get\" };",
    "permit(principal, action, resource) when { resource in GitHub::Site::\"github.com\" };",
    "permit(principal, action, resource) when { resource in [GitHub::Owner::\"o\", GitHub::Repo::\"acme/secret\"] };",
    "permit(principal, action, resource) when { principal in resource };",
    "permit(principal, action, resource) when { 5 * 3 - 2 == 13 && -(-4) == 4 && !!true };",
    "permit(principal, action, resource) when { 3000000000 * 4000000000 > 0 };",
    "permit(principal, action, resource) when { \"a*b\" like \"a\\*b\" && \"a\\u{1F600}\" like \"a*\" && \"\\x41\\n\" == \"A\\n\" };",
    "permit(principal, action, resource) when { ip(\"127.0.0.1\").isLoopback() };",
    "permit(principal, action, resource) when { decimal(\"1.0\") == decimal(\"1.0\") };",
    "permit(principal == ?principal, action, resource);",
    "permit(principal, action, resource) when { principal.hasTag(\"x\") };",
    "permit(principal, action, resource) when { resource.nope == 1 };",
    "permit(principal, action, resource) when { context.nope == 1 };",
    "permit(principal, action, resource) when { context has nope };",
    "permit(principal, action, resource) unless { context has method };",
    "permit(principal, action, resource is GitHub::Site) when { resource has login };",
    "permit(principal, action, resource) when { GitHub::Nope::\"x\" == resource };",
    "permit(principal, action, resource) when { resource is GitHub::Nope };",
    "permit(principal, action, resource) when { 1 < 2 < 3 };",
    "permit(principal, action, resource) when { if true then 1 else \"a\" };",
    "permit(principal, action, resource) when { (if context.method == \"GET\" then 1 else \"a\") == 1 };",
    "permit(principal, action, resource) when { [1, \"a\"].contains(1) };",
    "permit(principal, action, resource) when { [GitHub::Repo::\"o/r\", GitHub::Owner::\"o\"].contains(resource) };",
    "permit(principal, action, resource) when { context.operation like \"*\" };",
    "permit(principal, action in GitHub::Action::\"graphql/Repository\", resource) when { context has operation && context.operation == \"Q\" };",
    "permit(principal, action, resource) when { context has operation };",
    "permit(principal, action, resource) when { resource has owner && resource.owner == \"o\" };",
    "permit(principal, action, resource) when { context has query } when { context.query like \"a*\" };",
    "permit(principal, action, resource) when { context has query || context.query == \"x\" };",
    "permit(principal, action, resource) when { (context has query && context.method == \"GET\") && context.query == \"x\" };",
    "permit(principal in GitHub::Repo::\"o/r\", action, resource);",
    "permit(principal, action, resource in GitHub::Session::\"s1\");",
    "permit(principal, action == GitHub::Action::\"git/push\", resource is GitHub::Repo);",
    "permit(principal, action, resource) when { resource is GitHub::Repo in GitHub::Owner::\"o\" };",
    "permit(principal, action, resource) when { principal is GitHub::Session in [GitHub::Profile::\"ci\", GitHub::Profile::\"dev\"] };",
    "forbid(principal, action, resource) when { resource.owner == \"acme\" }; permit(principal, action, resource);",
    "permit(principal, action, resource) when { context.old == context.new };",
    "permit(principal, action, resource) when { true } unless { principal in GitHub::Profile::\"ci\" };",
    "permit(principal, action, resource) // comment\n when { /* no */ true };",
    "permit(principal, action, resource) // comment\n when { true }; // trailing",
    "permit(principal, action, resource) when { \"\\q\" == \"q\" };",
    "permit(principal, action, resource) when { 9223372036854775808 > 0 };",
    "permit(principal, action, resource) when { {a: 1, a: 2}.a == 1 };",
    "@a(\"1\") @a(\"2\") permit(principal, action, resource);",
    "permit(principal, action, resource) when { context.method.contains(\"G\") };",
    "permit(principal, action, resource) when { principal.foo() };",
    "permit(principal, action is GitHub::Action, resource);",
    "permit(principal, action == GitHub::Repo::\"x\", resource);",
    "permit(principal, action, resource) when { resource in GitHub::Action::\"read\" };",
    "permit(principal, action, resource) when { action in [GitHub::Action::\"read\", GitHub::Action::\"git:read\"] };",
    "permit(principal, action, resource) when { !(action in GitHub::Action::\"write\") };",
    "permit(principal, action, resource) when { resource.name == \"r\" };",
    "permit(principal, action, resource) when { (resource is GitHub::Repo || resource is GitHub::Ref) && resource.name like \"*\" };",
    "forbid(principal, action, resource);\npermit(principal, action, resource) when { 1 + \"a\" == 2 };",
};

// Random policies over the schema's vocabulary; many do not validate, which
// is as useful as those that do.
class Gen {
 public:
  // The whole sequence follows from the seed. One Gen makes all the sets of a run, so asking for
  // more sets with the same seed repeats the earlier ones and adds new ones after them.
  explicit Gen(unsigned seed) : rng_(seed) {}

  std::string policy_set() {
    std::string out;
    // One to three policies, so that permits and forbids can meet in the same set.
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) out += policy() + "\n";
    return out;
  }

 private:
  // Both bounds of the distribution are inclusive, so the result is 0 to n - 1 and n must be at
  // least 1. The standard fixes the numbers of the engine but not how the distribution maps them,
  // so a seed gives the same policies only with the same standard library.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Returns a reference into v, which callers pass as a temporary list. It is valid until the end
  // of the calling expression, so callers must append or copy the string there and never bind it
  // to a reference. An entry listed twice is twice as likely.
  template <class T>
  const T& one(const std::vector<T>& v) { return v[pick(static_cast<int>(v.size()))]; }

  // Builds one policy from left to right: effect, the three scope parts, then the conditions. One
  // in three is a forbid. The empty string stands twice in each scope list, so the principal is
  // left open in 2 of 5 policies, and the action and the resource in 2 of 7 each.
  std::string policy() {
    std::string p = pick(3) == 0 ? "forbid" : "permit";
    p += "(principal" + one<std::string>({"", "", " in GitHub::Profile::\"ci\"", " == GitHub::Session::\"s1\"", " is GitHub::Session"});
    p += ", action" + one<std::string>({"", "", " == GitHub::Action::\"repos/get\"", " in GitHub::Action::\"read\"",
                                         " in GitHub::Action::\"write\"", " in [GitHub::Action::\"git/push\", GitHub::Action::\"graphql/Repository\"]",
                                         " in GitHub::Action::\"permission/contents:write\""});
    p += ", resource" + one<std::string>({"", "", " in GitHub::Owner::\"o\"", " is GitHub::Repo", " == GitHub::Repo::\"o/r\"",
                                           " is GitHub::Ref in GitHub::Repo::\"o/r\"", " is GitHub::Site"});
    p += ")";
    // None, one or two conditions, each an expression nested at most three levels deep; one in
    // three is an unless.
    int conds = pick(3);
    for (int i = 0; i < conds; ++i) p += std::string(pick(3) == 0 ? " unless { " : " when { ") + boolean(3) + " }";
    return p + ";";
  }

  // The argument is the depth still allowed. Each nested call gets less than its caller had, also
  // across integer and string, so the recursion ends; at 0 a fixed expression is returned.
  std::string boolean(int d) {
    if (d <= 0) {
      return one<std::string>({"true", "false", "context.method == \"GET\"", "context has query",
                               "principal in GitHub::Profile::\"ci\"", "resource in GitHub::Owner::\"o\"",
                               "action in GitHub::Action::\"read\"", "resource is GitHub::Repo", "context.path like \"/repos/*\"",
                               "context has operation", "resource has owner", "resource has name"});
    }
    switch (pick(14)) {
      // The parentheses keep the operand together. Without them, negating context.method == "GET"
      // would put the sign on context.method alone, and an if could not stand there at all.
      case 0: return "!" + paren(boolean(d - 1));
      case 1: return paren(boolean(d - 1)) + " && " + paren(boolean(d - 1));
      case 2: return paren(boolean(d - 1)) + " || " + paren(boolean(d - 1));
      // The keywords separate the three parts, so they need no parentheses. The else branch
      // reaches as far to the right as it can.
      case 3: return "if " + boolean(d - 1) + " then " + boolean(d - 1) + " else " + boolean(d - 1);
      // The operands stay bare, which tests how far an if reaches: with an if on the left, the
      // text if c then 1 else 7 < 1 compares 7 with 1 inside the else branch instead of comparing
      // the result of the if.
      case 4: return integer(d - 1) + one<std::string>({" < ", " <= ", " > ", " >= ", " == ", " != "}) + integer(d - 1);
      case 5: return string(d - 1) + one<std::string>({" == ", " != "}) + string(d - 1);
      case 6: return string(d - 1) + " like " + one<std::string>({"\"*\"", "\"o*\"", "\"*/r\"", "\"GET\"", "\"a\\*\"", "\"\""});
      case 7: return "[" + string(d - 1) + ", " + string(d - 1) + "].contains(" + string(d - 1) + ")";
      // The type test comes first, so the attribute is read only on a Repo, and a validator can
      // take its type from there.
      case 8: return "resource is GitHub::Repo && resource." + one<std::string>({"owner", "name", "full_name"}) + " == " + string(0);
      case 9: return "context has query && context.query " + one<std::string>({"== \"a=1\"", "like \"a*\""});
      // These read attributes without first testing that they are there, or compare unlike types,
      // the opposite of the two guarded cases above.
      case 10: return one<std::string>({"resource.owner == \"o\"", "context.query == \"a=1\"", "context.operation == \"Q\"",
                                        "resource.name like \"refs/*\"", "context.old != context.new", "1 == \"1\""});
      case 11: return "{a: " + integer(d - 1) + ", b: " + string(d - 1) + "}.a == " + integer(d - 1);
      case 12: return one<std::string>({"resource", "principal", "action"}) + " in " +
                      one<std::string>({"GitHub::Site::\"github.com\"", "[GitHub::Owner::\"o\", GitHub::Repo::\"o/r\"]",
                                        "GitHub::Action::\"write\"", "GitHub::Profile::\"dev\""});
      // The one number left, 13, spends a level without adding any text.
      default: return boolean(d - 1);
    }
  }

  // Like boolean, bounded by the depth left, and it stops early one time in three. The literals
  // lie at and near the limits of 64 bits so that arithmetic overflows often: 4611686018427387904
  // plus itself is 9223372036854775808, one more than the largest value.
  std::string integer(int d) {
    if (d <= 0 || pick(3) == 0) {
      return one<std::string>({"0", "1", "7", "-3", "9223372036854775807", "-9223372036854775808", "4611686018427387904"});
    }
    switch (pick(5)) {
      case 0: return paren(integer(d - 1)) + " + " + paren(integer(d - 1));
      case 1: return paren(integer(d - 1)) + " - " + paren(integer(d - 1));
      case 2: return paren(integer(d - 1)) + " * " + paren(integer(d - 1));
      // The parentheses keep a negative literal from following the sign directly. Negating the
      // smallest value overflows as well, since its positive counterpart is one too large.
      case 3: return "-" + paren(integer(d - 1));
      default: return "if " + boolean(d - 1) + " then " + integer(d - 1) + " else " + integer(d - 1);
    }
  }

  // Half the calls stop at once. The context attributes used are the three that ctx sets on every
  // request, so reading them does not fail.
  std::string string(int d) {
    if (d <= 0 || pick(2) == 0) {
      return one<std::string>({"\"o\"", "\"GET\"", "\"o/r\"", "\"\"", "context.method", "context.path", "context.host"});
    }
    return "if " + boolean(d - 1) + " then " + string(d - 1) + " else " + string(d - 1);
  }

  static std::string paren(const std::string& s) { return "(" + s + ")"; }

  std::mt19937 rng_;
};

// Every comparison, membership and branch over pairs of typed terms: scalars,
// sets by element, records by attribute, entities, extension values.
std::vector<std::string> type_cases(bool pairs) {
  // With pairs set, each of the 7 shapes takes each ordered pair of these 23 terms: 7 * 23 * 23 is
  // 3703 policies. Order counts, because in is not symmetric and a message may name either side. A
  // new term adds 7 * 47, or 329, more.
  const std::vector<std::string> terms = {
      "1", "\"a\"", "true", "context.method", "resource", "principal", "GitHub::Repo::\"o/r\"",
      "GitHub::Action::\"repos/get\"", "[1, 2]", "[\"a\"]", "[resource]", "[principal]", "[GitHub::Owner::\"o\"]",
      "{a: 1}", "{a: \"x\"}", "{b: 1}", "{a: 1, b: 1}", "{a: [1]}", "{a: {b: 1}}", "{a: {b: \"x\"}}", "context",
      "ip(\"127.0.0.1\")", "decimal(\"1.0\")"};
  // The capital letters A and B are the places to fill; each shape has one of each, with A first.
  const std::vector<std::string> shapes = {
      "A == B", "A != B", "A in B", "[A].contains(B)", "[A].containsAll([B])", "[A].containsAny([B])",
      "[if context.method == \"GET\" then A else B].isEmpty()"};
  std::vector<std::string> out;
  // Without pairs the list is empty and the loop does nothing, leaving only the named cases below.
  for (const auto& shape : pairs ? shapes : std::vector<std::string>{}) {
    for (const auto& a : terms) {
      for (const auto& b : terms) {
        std::string cond = shape;
        // Each find takes the first match, so no term may contain a capital B: once it stood in
        // the place of A, it would be hit instead of the real B. The capital A in GitHub::Action
        // does no harm, because A has been replaced by then.
        cond.replace(cond.find('A'), 1, a);
        cond.replace(cond.find('B'), 1, b);
        out.push_back("permit(principal, action, resource) when { " + cond + " };");
      }
    }
  }
  // Attributes of a known entity type and of the context.
  const std::vector<std::string> attrs = {"resource is GitHub::Repo && resource.owner == 5",
                                          "resource is GitHub::Repo && resource.owner == \"o\"",
                                          "resource is GitHub::Repo && resource.owner == resource.name",
                                          "resource is GitHub::Repo && [resource.owner].contains(1)",
                                          "resource is GitHub::Repo && resource.owner in resource",
                                          "context has query && context.query == 0",
                                          "context has query && context.query != context.method",
                                          "context.method == 1",
                                          "context.method != [1]",
                                          "resource == \"o/r\"",
                                          "resource in [1]",
                                          "principal in [resource, principal]",
                                          "(if true then 1 else \"a\") == 1",
                                          "(if false then 1 else \"a\") == \"a\"",
                                          "if context.method == \"GET\" then {a: 1} == {a: 1} else false"};
  // These are added whether or not pairs is set, so both schemas see them.
  for (const auto& c : attrs) out.push_back("permit(principal, action, resource) when { " + c + " };");
  // Two policies, only the second refused: the refusal names it.
  out.push_back("permit(principal, action, resource);\nforbid(principal, action, resource) when { context.method == 1 };");
  return out;
}

// "for policy `X`, ..." names the policy a refusal or warning is about.
std::string policy_of(const std::string& m) {
  // A message that starts "for policy `policy1`, " gives policy1. Any other start gives a question
  // mark, so that a message naming no policy shows up as a difference instead of vanishing from
  // the comparison.
  const std::string pre = "for policy `";
  if (m.rfind(pre, 0) != 0) return "?";
  return m.substr(pre.size(), m.find('`', pre.size()) - pre.size());
}

// Converts recursively, so sets and records may nest. An entity is wrapped in an object with the
// single key __entity, since a bare type and id would look like a record with those two
// attributes.
json value_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Long: return v.as_long();
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Entity: return {{"__entity", {{"type", v.as_entity().type}, {"id", v.as_entity().id}}}};
    case Value::Kind::Set: {
      json a = json::array();
      for (const auto& m : v.as_set()) a.push_back(value_json(m));
      return a;
    }
    case Value::Kind::Record: {
      json o = json::object();
      for (const auto& [k, m] : v.as_record()) o[k] = value_json(m);
      return o;
    }
  }
  // Reached only by a kind that the switch does not list, which then goes out as JSON null.
  return nullptr;
}

json uid_json(const EntityUid& u) { return {{"type", u.type}, {"id", u.id}}; }

// The entities of a request as the reference evaluator reads them: the
// request's own plus every action with its groups.
json entities_json(const Req& r) {
  // The array holds the profiles, then the principal with those profiles as its parents, then the
  // resource and what lies above it. Only direct parents are written; the reader has to follow
  // them upwards.
  json out = json::array();
  std::vector<EntityUid> ps;
  for (const auto& p : r.profiles) {
    ps.push_back(gh("Profile", p));
    out.push_back({{"uid", uid_json(gh("Profile", p))}, {"attrs", json::object()}, {"parents", json::array()}});
  }
  json parents = json::array();
  for (const auto& p : ps) parents.push_back(uid_json(p));
  out.push_back({{"uid", uid_json(r.principal)}, {"attrs", json::object()}, {"parents", parents}});
  Entities es;
  // main fills the entities of our engine with the same helper, so both sides see the same
  // attributes on the resource.
  testdata::add_request_entities(es, r.principal, r.profiles, r.resource);
  // Rebuild the resource chain with direct parents only.
  std::vector<EntityUid> chain;
  // Walks upwards from the resource. For the Ref o/r#refs/heads/main it writes the Ref, then the
  // Repo, the Owner and the Site, each with the next as its parent. It also stops at an entity
  // that the helper did not add.
  for (EntityUid u = r.resource;;) {
    const Entity* e = es.find(u);
    if (!e) break;
    chain.push_back(u);
    std::optional<EntityUid> parent;
    static const std::map<std::string, std::string> parent_of = {
        {"GitHub::Ref", "GitHub::Repo"}, {"GitHub::Repo", "GitHub::Owner"}, {"GitHub::Owner", "GitHub::Site"}};
    auto it = parent_of.find(u.type);
    json pj = json::array();
    if (it != parent_of.end()) {
      // The list of ancestors may reach further than one level, so the parent is picked by the
      // type that belongs directly above this one: for a Ref the Repo is taken, not the Owner.
      for (const auto& a : e->ancestors) {
        if (a.type == it->second) parent = a;
      }
      if (parent) pj.push_back(uid_json(*parent));
    }
    json attrs = json::object();
    for (const auto& [k, v] : e->attrs) attrs[k] = value_json(v);
    out.push_back({{"uid", uid_json(u)}, {"attrs", attrs}, {"parents", pj}});
    // A Site has no entry in parent_of, so no parent is found and the walk ends after writing it.
    if (!parent) break;
    u = *parent;
  }
  return out;
}

// Gives each action the groups it is listed under as parents. Groups share the type of the
// actions, so the same type name serves for both. The result goes into the input once, not once
// per request.
json actions_json(const CedarSchema& schema) {
  json out = json::array();
  for (const ActionDef* a : schema.actions()) {
    json pj = json::array();
    for (const auto& g : a->member_of) pj.push_back(uid_json(EntityUid{schema.action_type(), g}));
    out.push_back({{"uid", uid_json(EntityUid{schema.action_type(), a->id})}, {"attrs", json::object()}, {"parents", pj}});
  }
  return out;
}

// Returns all that the script writes to standard output. Its standard error is not captured and
// shows up among our own messages.
std::string run_node(const std::string& node, const std::string& script, const std::string& input_path) {
  std::string cmd = node + " " + script + " " + input_path;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The output is read to its end first, so the child is not cut off while still writing. The
  // status is the raw one from wait, where both a failing exit code and death by a signal are
  // nonzero.
  int st = pclose(f);
  if (st != 0) throw std::runtime_error("the reference evaluator failed: " + cmd);
  return out;
}

// For messages only. main also passes parts of the JSON answer, which convert to a vector when
// they are arrays of strings.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
  return s;
}

}  // namespace

// Runs in three steps: collect the policy texts, send them with the schema and the requests
// through a single run of the script, then take each case through our engine and compare. The
// status is 2 without a script, 1 when the reference cannot be run or something differs, and 0
// when all agrees.
int main(int argc, char** argv) {
  std::string node = "node", script;
  int generated = 400;
  bool real_schema = false;
  unsigned seed = 20261215;
  // Flags and values are taken in pairs; an unknown flag is passed over together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--node") node = argv[i + 1];
    else if (a == "--script") script = argv[i + 1];
    else if (a == "--generated") generated = std::atoi(argv[i + 1]);
    else if (a == "--schema") real_schema = std::string(argv[i + 1]) == "generated";
    else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  if (script.empty()) {
    std::cerr << "usage: cedar-oracle --script oracle.mjs [--node node] [--generated N] [--seed S]\n";
    return 2;
  }
  // The small schema of the same shape, or the one the component generates
  // from the operation table.
  CedarSchema small("GitHub");
  testdata::add_github_like(small);
  // Everything has to be added before finish is called, and validation, the JSON form and the
  // request checks below use the schema after it.
  small.finish();
  const CedarSchema& schema = real_schema ? generated_schema() : small;

  std::vector<std::string> corpus = hand_written;
  Gen gen(seed);
  // Generated sets follow the written ones, so the case numbers of the written ones do not depend
  // on the seed or on the count.
  for (int i = 0; i < generated; ++i) corpus.push_back(gen.policy_set());
  // Type cases are only validated: their decisions add nothing. Every pair
  // of terms against the small schema; against the generated one, whose
  // every check covers thousands of actions, the named cases only.
  const std::size_t decided = corpus.size();
  // Added after the count was taken, so an index below decided means a written or generated set
  // and never a type case.
  for (auto& c : type_cases(!real_schema)) corpus.push_back(std::move(c));
  const std::vector<Req> reqs = requests();

  json input;
  input["schema"] = schema.to_json();
  input["actions"] = actions_json(schema);
  json rs = json::array();
  for (const auto& r : reqs) {
    // Each request carries its own entities, because the profiles of a principal differ from row
    // to row: s1 is in ci on one row and in none on another.
    rs.push_back({{"principal", uid_json(r.principal)},
                  {"action", uid_json(EntityUid{"GitHub::Action", r.action})},
                  {"resource", uid_json(r.resource)},
                  {"context", value_json(Value::record(r.context))},
                  {"entities", entities_json(r)}});
  }
  input["requests"] = std::move(rs);
  // With the generated schema every request carries thousands of actions;
  // decisions do not depend on the schema, so a few cases are enough there.
  const std::size_t authorized = real_schema ? 12 : decided;
  json cases = json::array();
  for (const auto& text : corpus) {
    json c;
    c["policies"] = text;
    // Both flags are worked out before this case is appended. The array is thus empty for the
    // first case only, and its size is the index of the present case: with a limit of 12, cases 0
    // to 11 are sent for decisions.
    c["check_fit"] = cases.empty();
    c["authorize"] = cases.size() < authorized;
    cases.push_back(std::move(c));
  }
  input["cases"] = std::move(cases);
  // mkstemp writes the chosen name over the X characters, so this has to be an array that can be
  // changed and not a pointer to a literal.
  char path[] = "/tmp/cedar-oracle-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  // Only the reserved name is needed; the stream below opens the file again by that name.
  close(fd);
  {
    // The stream closes at the end of this block, which puts the whole input on disk before the
    // script opens the file.
    std::ofstream f(path);
    f << input.dump();
  }
  json answers;
  // Catches a failed run as well as output that is not JSON. Either way the temporary file is
  // removed before leaving.
  try {
    answers = json::parse(run_node(node, script, path));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    unlink(path);
    return 1;
  }
  unlink(path);

  int failures = 0, compared = 0, refused = 0;
  // Every difference is counted, but only the first 40 are printed, so one broken rule that hits
  // thousands of type cases does not flood the output.
  auto mismatch = [&](std::size_t ci, const std::string& what) {
    ++failures;
    if (failures <= 40) std::cerr << "MISMATCH case " << ci << ": " << what << "\n  policy: " << corpus[ci] << "\n";
  };
  for (std::size_t ci = 0; ci < corpus.size(); ++ci) {
    // Answers are matched by position, so the script has to return one for each case, in the order
    // they were sent.
    const json& a = answers[ci];
    PolicySet ps;
    std::string parse_msg;
    bool parsed = true;
    try {
      ps = parse_policies(corpus[ci]);
    } catch (const CedarError& e) {
      parsed = false;
      parse_msg = e.what();
    }
    ++compared;
    // An answer without the field counts as parsed.
    bool their_parse = !a.value("parse_error", false);
    // What the engine leaves out is refused on purpose.
    if (!parsed && their_parse && parse_msg.find("are not supported") != std::string::npos) {
      // Counted apart and not as a mismatch. This holds only when the reference accepts the text;
      // if both refuse it, the case goes on and counts as agreement.
      ++refused;
      continue;
    }
    if (parsed != their_parse) {
      mismatch(ci, std::string("parse: ours ") + (parsed ? "ok" : "failed (" + parse_msg + ")") + ", theirs " +
                       (their_parse ? "ok" : "failed (" + join(a.value("messages", std::vector<std::string>{})) + ")"));
      continue;
    }
    // Here both sides refused the text. That they agree is enough, as the wording of the two
    // messages is not compared, and there is no policy set to go on with.
    if (!parsed) continue;
    ValidationResult v = validate(ps, schema);
    // Refusals by the policies they name; every one of ours names a place.
    std::set<std::string> our_refused, their_refused;
    // Sets, because the two sides may report a different number of errors for one policy. What
    // must agree is which policies are refused, not how often or in what words.
    for (const auto& m : v.errors) our_refused.insert(policy_of(m));
    for (const auto& m : a["errors"]) {
      const std::string t = m.get<std::string>();
      // Cuts at the first colon, so "policy1: some text" gives policy1, the same form that
      // policy_of takes out of our messages.
      their_refused.insert(t.substr(0, t.find(':')));
    }
    if (our_refused != their_refused) {
      mismatch(ci, std::string("validation: ours ") + (v.ok() ? "valid" : "invalid: " + join(v.errors)) + "; theirs " +
                       (a["valid"].get<bool>() ? "valid" : "invalid: " + join(a["errors"])));
    }
    // Applies to our messages alone and holds even when both sides agree: each must contain a line
    // number, except those about something unrecognized.
    for (const auto& m : v.errors) {
      if (m.find("(line ") == std::string::npos && m.find("unrecognized") == std::string::npos) {
        mismatch(ci, "a refusal without its place: " + m);
      }
    }
    // Warnings are seen only with a policy that validates; theirs come as
    // "policyN: " and the text.
    if (v.ok() && a["valid"].get<bool>()) {
      std::vector<std::string> ours, theirs;
      // Putting the policy name in front gives our warnings the form of theirs, so here the full
      // text has to match, unlike with errors.
      for (const auto& m : v.warnings) ours.push_back(policy_of(m) + ": " + m);
      for (const auto& m : a["warnings"]) theirs.push_back(m.get<std::string>());
      // The order of warnings carries no meaning, but duplicates stay in the vectors, so the
      // number of warnings must agree too.
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      if (ours != theirs) mismatch(ci, "warnings: ours [" + join(ours) + "], theirs [" + join(theirs) + "]");
    }
    // The loop follows the answers and not our list, so a case that came back without decisions is
    // skipped here.
    for (std::size_t ri = 0; ri < a["requests"].size(); ++ri) {
      const Req& r = reqs[ri];
      const json& ra = a["requests"][ri];
      // Our engine takes the action groups from the schema, where the reference got them from the
      // actions in the input. The helper then adds what belongs to this request, so the object is
      // built anew each time.
      Entities es(&schema.action_entities());
      testdata::add_request_entities(es, r.principal, r.profiles, r.resource);
      AuthRequest q{r.principal, EntityUid{"GitHub::Action", r.action}, r.resource, Value::record(r.context)};
      AuthResponse resp = authorize(ps, q, es);
      std::vector<std::string> errs;
      std::vector<std::string> msgs;
      // Policy ids and messages are kept apart: the ids are compared, while the messages serve the
      // report only.
      for (const auto& e : resp.errors) {
        errs.push_back(e.policy_id);
        msgs.push_back(e.message);
      }
      // Only our lists are sorted here. The lists in the answer are used as they come, so the
      // script has to sort them the same way, by characters: policy10 comes before policy2.
      std::sort(errs.begin(), errs.end());
      std::vector<std::string> reasons = resp.reasons;
      std::sort(reasons.begin(), reasons.end());
      // Allow or deny alone would hide errors: two engines can both deny while different policies
      // fail or decide, so all three parts must match.
      if (resp.allow != ra["allow"].get<bool>() || reasons != ra["reasons"].get<std::vector<std::string>>() ||
          errs != ra["errors"].get<std::vector<std::string>>()) {
        mismatch(ci, "request " + std::to_string(ri) + ": ours " + (resp.allow ? "allow" : "deny") + " [" + join(reasons) +
                         "] errors [" + join(msgs) + "]; theirs " + (ra["allow"].get<bool>() ? "allow" : "deny") + " [" +
                         join(ra["reasons"]) + "] errors [" + join(ra["error_messages"]) + "]");
      }
      // Whether a request fits depends on the request and the schema, not on the policies, so
      // comparing it for one case covers it. check_request returns nothing when the request fits
      // and otherwise the reason.
      if (ci == 0) {
        bool fits = !schema.check_request(q).has_value();
        if (fits != ra["fits"].get<bool>()) {
          mismatch(ci, "request check " + std::to_string(ri) + ": ours " + (fits ? "fits" : *schema.check_request(q)) +
                           ", theirs " + (ra["fits"].get<bool>() ? "fits" : join(ra["fit_messages"])));
        }
      }
    }
  }
  std::cout << compared << " policy sets × " << reqs.size() << " requests compared, " << failures << " mismatches, " << refused
            << " refused as left out\n";
  // Cases refused as left out show in the line above but do not make the run fail.
  return failures == 0 ? 0 : 1;
}
