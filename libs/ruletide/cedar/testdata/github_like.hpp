// A small schema of the same shape as the generated GitHub one (namespace,
// entity hierarchy, contexts with optional attributes, action groups with a
// repeated parent), and the entities of a request on it. Shared by the unit
// tests and the comparison with the reference evaluator.
#pragma once

#include <string>
#include <vector>

#include "ruletide/cedar/eval.hpp"
#include "ruletide/cedar/schema.hpp"

namespace ruletide::testdata {

// Only adds definitions and leaves finish() to the caller, so the references between these names
// have not been checked when this returns.
inline void add_github_like(CedarSchema& s) {
  auto str = SchemaType::string();
  // query is the one optional attribute here, so on these contexts reading it needs a `has` test
  // first, while method, host and path can be read directly.
  std::vector<std::pair<std::string, SchemaAttr>> base = {
      {"method", {str, true}}, {"host", {str, true}}, {"path", {str, true}}, {"query", {str, false}}};
  s.add_common_type("Context", SchemaType::record(base));
  // Works on a copy, so old and new become required in PushContext without reaching Context or
  // GraphqlContext.
  auto push = base;
  push.push_back({"old", {str, true}});
  push.push_back({"new", {str, true}});
  s.add_common_type("PushContext", SchemaType::record(push));
  auto gql = base;
  gql.push_back({"operation", {str, false}});
  s.add_common_type("GraphqlContext", SchemaType::record(gql));

  s.add_entity_type({"Profile", {}, nullptr});
  // A Session may sit in a Profile, which is separate from the resource chain below: Ref in Repo,
  // Repo in Owner, Owner in Site.
  s.add_entity_type({"Session", {"Profile"}, nullptr});
  s.add_entity_type({"Site", {}, nullptr});
  s.add_entity_type({"Owner", {"Site"}, SchemaType::record({{"login", {str, true}}})});
  s.add_entity_type({"Repo", {"Owner"}, SchemaType::record({{"owner", {str, true}}, {"name", {str, true}}, {"full_name", {str, true}}})});
  s.add_entity_type({"Ref", {"Repo"}, SchemaType::record({{"name", {str, true}}})});

  // With applies false these two are groups only: the validator builds no environment for them,
  // but actions below reach them through their parents.
  s.add_action({"read", {}, false, {}, {}, nullptr});
  s.add_action({"write", {}, false, {}, {}, nullptr});
  for (const char* g : {"repos:read", "users:read", "orgs:read", "git:read", "meta:read", "other:read"}) {
    s.add_action({g, {"read"}, false, {}, {}, nullptr});
  }
  for (const char* g : {"repos:write", "git:write", "issues:write"}) s.add_action({g, {"write"}, false, {}, {}, nullptr});
  // These groups have no parent, so membership in one of them does not by itself put an action in
  // read or write.
  for (const char* g : {"permission/contents:read", "permission/contents:write", "permission/metadata:read",
                        "permission/administration:write"}) {
    ActionDef a{g, {}, false, {}, {}, nullptr};
    s.add_action(a);
  }
  auto ctx = SchemaType::common("Context");
  // Gives each action Session as its only principal type; context must name one of the common
  // types added above.
  auto act = [&](std::string id, std::vector<std::string> groups, std::vector<std::string> res, const char* context) {
    s.add_action({std::move(id), std::move(groups), true, {"Session"}, std::move(res), SchemaType::common(context)});
  };
  act("repos/get", {"repos:read", "permission/metadata:read"}, {"Repo"}, "Context");
  act("repos/delete", {"repos:write", "permission/administration:write"}, {"Repo"}, "Context");
  act("users/get-authenticated", {"users:read"}, {"Site"}, "Context");
  act("orgs/get", {"orgs:read", "permission/metadata:read"}, {"Owner"}, "Context");
  // The second parent is listed twice on purpose, to cover the repeated parents that ActionDef
  // keeps.
  act("git/update-ref", {"git:write", "permission/contents:write", "permission/contents:write"}, {"Repo"}, "Context");
  act("git/push", {"git:write", "permission/contents:write"}, {"Ref"}, "PushContext");
  act("lfs/download", {"git:read", "permission/contents:read"}, {"Repo", "Site"}, "Context");
  // Belongs to no group, so a policy reaches it only by naming it or by leaving the action open.
  // Its three resource types make three environments in the validator.
  act("unknown", {}, {"Repo", "Owner", "Site"}, "Context");
  act("graphql/Repository", {"repos:read"}, {"Repo", "Owner", "Site"}, "GraphqlContext");
  act("graphql/createIssue", {"issues:write"}, {"Site"}, "GraphqlContext");
  act("graphql/__schema", {"meta:read"}, {"Repo", "Site"}, "GraphqlContext");
  (void)ctx;
}

// The namespace is fixed here, so these ids match the schema only if it was constructed with
// GitHub as its namespace.
inline EntityUid gh(const std::string& type, const std::string& id) { return EntityUid{"GitHub::" + type, id}; }

// The principal with its profiles and the resource with its ancestors, as
// the component builds them for one query.
inline void add_request_entities(Entities& es, const EntityUid& principal, const std::vector<std::string>& profiles,
                                 const EntityUid& resource) {
  // Each profile becomes an entity of its own and a parent of the principal; with no profiles the
  // principal has no parents.
  std::vector<EntityUid> ps;
  for (const auto& p : profiles) {
    ps.push_back(gh("Profile", p));
    es.add(gh("Profile", p), {}, {});
  }
  es.add(principal, {}, ps);
  const std::string site = "github.com";
  // Added whatever the resource is, which is why the branches at the end have no case for a Site.
  es.add(gh("Site", site), {}, {});
  auto owner = [&](const std::string& o) {
    es.add(gh("Owner", o), {{"login", Value::string(o)}}, {gh("Site", site)});
  };
  auto repo = [&](const std::string& full) {
    // Splits at the first slash: "a/b" gives owner "a" and name "b". Without a slash, npos + 1
    // wraps to 0 and both become the whole text.
    auto slash = full.find('/');
    std::string o = full.substr(0, slash), n = full.substr(slash + 1);
    owner(o);
    es.add(gh("Repo", full),
           {{"owner", Value::string(o)}, {"name", Value::string(n)}, {"full_name", Value::string(full)}},
           {gh("Owner", o)});
  };
  if (resource.type == "GitHub::Ref") {
    // A Ref id is the repository, a '#' and the ref name: "a/b#main" gives the parent Repo "a/b"
    // and the name "main".
    auto hash = resource.id.find('#');
    std::string full = resource.id.substr(0, hash);
    repo(full);
    es.add(resource, {{"name", Value::string(resource.id.substr(hash + 1))}}, {gh("Repo", full)});
  } else if (resource.type == "GitHub::Repo") {
    repo(resource.id);
  } else if (resource.type == "GitHub::Owner") {
    owner(resource.id);
  }
  // Comes after the last add, so that it works on the whole chain from the resource up to the
  // site.
  es.close();
}

}  // namespace ruletide::testdata
