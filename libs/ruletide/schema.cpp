/*
 * Turns the operation table into a Cedar schema for GitHub. A builder registers the context and
 * entity types first, then takes operations from the REST rows, the built-in routes, the derived
 * operations and the GraphQL names, in that order. The order matters, since the first operation to
 * claim an id keeps it. Category and permission groups are collected while operations are added
 * and become actions only when the builder finishes. The schema of the compiled-in table is made
 * once and shared.
 */
#include "ruletide/schema.hpp"

#include <algorithm>
#include <set>

namespace ruletide {

namespace {

// The braces are part of the search, so {repository_id} does not count as {repo}.
// /repos/{owner}/{repo}/issues gives Repo and /orgs/{org}/repos gives Owner, while a template with
// {owner} alone falls through to Site.
std::string resource_type_of(std::string_view path_template) {
  auto has = [&](std::string_view p) { return path_template.find(p) != std::string_view::npos; };
  if (has("{owner}") && has("{repo}")) return "Repo";
  if (has("{org}") || has("{username}")) return "Owner";
  return "Site";
}

class Builder {
 public:
  Builder() : s_("GitHub") {}

  CedarSchema finish() && {
    // These two are the roots of the category groups: git:read has read as its parent. Permission
    // groups have no parent.
    s_.add_action({"read", {}, false, {}, {}, nullptr});
    s_.add_action({"write", {}, false, {}, {}, nullptr});
    for (const auto& [g, access] : categories_) s_.add_action({g, {access}, false, {}, {}, nullptr});
    for (const auto& g : permissions_) s_.add_action({g, {}, false, {}, {}, nullptr});
    // It belongs to no group, so a policy written for read, write or a category does not cover it.
    operation("unknown", {}, {"Repo", "Owner", "Site"}, "Context");
    s_.finish();
    return std::move(s_);
  }

  void types() {
    auto str = SchemaType::string();
    std::vector<std::pair<std::string, SchemaAttr>> base = {
        {"method", {str, true}}, {"host", {str, true}}, {"path", {str, true}}, {"query", {str, false}}};
    s_.add_common_type("Context", SchemaType::record(base));
    auto push = base;
    push.push_back({"old", {str, true}});
    push.push_back({"new", {str, true}});
    s_.add_common_type("PushContext", SchemaType::record(push));
    auto gql = base;
    gql.push_back({"operation", {str, false}});
    s_.add_common_type("GraphqlContext", SchemaType::record(gql));
    s_.add_entity_type({"Profile", {}, nullptr});
    s_.add_entity_type({"Session", {"Profile"}, nullptr});
    s_.add_entity_type({"Site", {}, nullptr});
    s_.add_entity_type({"Owner", {"Site"}, SchemaType::record({{"login", {str, true}}})});
    s_.add_entity_type({"Repo", {"Owner"}, SchemaType::record({{"owner", {str, true}}, {"name", {str, true}}, {"full_name", {str, true}}})});
    s_.add_entity_type({"Ref", {"Repo"}, SchemaType::record({{"name", {str, true}}})});
  }

  // An operation with its category group first, then one permission group
  // per permission ("name:level"), repeats kept.
  void operation(std::string id, std::vector<std::string> groups, std::vector<std::string> resources, const char* context) {
    // A repeated id is dropped and the first one stands. The built-in routes list git/upload-pack
    // for GET and for POST, which gives one action. The caller has already registered the groups
    // by then, so those of a dropped repeat still reach the schema.
    if (!ids_.insert(id).second) return;
    s_.add_action({std::move(id), std::move(groups), true, {"Session"}, std::move(resources), SchemaType::common(context)});
  }

  std::string category(std::string_view cat, std::string_view access) {
    std::string g = std::string(cat) + ":" + std::string(access);
    // The access becomes the name of the parent group in finish, which defines only read and
    // write.
    if (access != "read" && access != "write") {
      throw CedarError("operation table: access " + std::string(access) + " of category " + std::string(cat) + " is neither read nor write");
    }
    if (std::none_of(categories_.begin(), categories_.end(), [&](const auto& c) { return c.first == g; })) {
      categories_.emplace_back(g, std::string(access));
    }
    return g;
  }

  std::string permission(std::string_view name_level) {
    std::string g = "permission/" + std::string(name_level);
    if (std::find(permissions_.begin(), permissions_.end(), g) == permissions_.end()) permissions_.push_back(g);
    return g;
  }

 private:
  CedarSchema s_;
  std::set<std::string> ids_;
  std::vector<std::pair<std::string, std::string>> categories_;  // group, access
  std::vector<std::string> permissions_;
};

template <class Map>
std::vector<std::string> sorted_keys(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.push_back(kv.first);
  // Iteration order of the unordered maps is unspecified; sorting gives the actions a fixed order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

CedarSchema build_schema(const OperationTable& table) {
  Builder b;
  b.types();
  for (const auto& row : table.rest) {
    std::vector<std::string> groups{b.category(row.category, row.access)};
    for (const auto& p : row.permissions) groups.push_back(b.permission(p.name + ":" + p.level));
    b.operation(row.id, std::move(groups), {resource_type_of(row.path)}, "Context");
  }
  const auto& routes = builtin_routes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // The endpoint gets no action of its own; the graphql/ actions below describe what a request
    // to it touches.
    if (i == route_graphql) continue;
    const auto& r = routes[i];
    std::vector<std::string> groups{b.category(r.category, r.access)};
    for (auto p : r.permissions) groups.push_back(b.permission(p));
    b.operation(std::string(r.id), std::move(groups), {resource_type_of(r.path)}, "Context");
  }
  for (const auto& d : derived_operations()) {
    std::vector<std::string> groups{b.category(d.category, d.access)};
    for (auto p : d.permissions) groups.push_back(b.permission(p));
    std::vector<std::string> resources;
    const char* context = "Context";
    if (d.id == "git/push") {
      resources = {"Ref"};
      context = "PushContext";
    } else if (d.id == "graphql/__schema") {
      resources = {"Repo", "Site"};
      context = "GraphqlContext";
    } else {
      resources = {"Repo", "Site"};
    }
    b.operation(std::string(d.id), std::move(groups), std::move(resources), context);
  }
  const Graphql& g = table.graphql;
  auto type_group = [&](const std::string& type) {
    // A type without a category lands in other:read instead of failing the build.
    const std::string* cat = g.type_category(type);
    return b.category(cat ? *cat : "other", "read");
  };
  for (const auto& type : sorted_keys(g.fields)) {
    // The two root types are skipped; mutations get an action each further down.
    if (type == "Query" || type == "Mutation") continue;
    b.operation("graphql/" + type, {type_group(type)}, {"Repo", "Owner", "Site"}, "GraphqlContext");
  }
  for (const auto& u : sorted_keys(g.unions)) {
    b.operation("graphql/" + u, {type_group(u)}, {"Repo", "Owner", "Site"}, "GraphqlContext");
  }
  for (const auto& m : sorted_keys(g.mutations)) {
    b.operation("graphql/" + m, {b.category(g.mutations.at(m), "write")}, {"Site"}, "GraphqlContext");
  }
  // finish can be called only on an rvalue because it moves the schema out and leaves the builder
  // spent.
  return std::move(b).finish();
}

const CedarSchema& generated_schema() {
  static const CedarSchema schema = [] {
    try {
      return build_schema(load_table());
    } catch (const CedarError& e) {
      // The table is compiled in; a schema it cannot make is a build fault.
      throw std::logic_error(std::string("generated schema is valid: ") + e.what());
    }
  }();
  return schema;
}

}  // namespace ruletide
