/*
 * Parses the JSON operation table into structs, answers lookups on its GraphQL part, and holds the
 * routes and operations that are written in code. Parsing is strict: small helpers check member
 * names, types and the rules between fields, uniqueness is checked across the REST rows, and the
 * first breach throws. The embedded text is parsed once and kept, and there a failure counts as a
 * broken invariant rather than an error for the caller.
 */
#include "ruletide/table.hpp"

#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace ruletide {

std::string_view host_name(GithubHost role) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a role is added.
  switch (role) {
    case GithubHost::Web: return "github.com";
    case GithubHost::Api: return "api.github.com";
    case GithubHost::Uploads: return "uploads.github.com";
    case GithubHost::Codeload: return "codeload.github.com";
    case GithubHost::Objects: return "objects.githubusercontent.com";
    case GithubHost::Raw: return "raw.githubusercontent.com";
    case GithubHost::Gist: return "gist.githubusercontent.com";
  }
  FL_INVARIANT(false, "every GithubHost role is named above");
}

namespace {

// Builds a std::string for the lookup, since these maps are keyed by string. The pointer refers
// into the map, so it must not outlive the table; null means the key is absent.
template <class Map>
auto find_in(const Map& m, std::string_view key) -> const typename Map::mapped_type* {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool Graphql::has_type(std::string_view type) const { return find_in(fields, type) != nullptr; }
bool Graphql::has_union(std::string_view name) const { return find_in(unions, name) != nullptr; }

// Null has two causes, an unknown type or an unknown field of a known type; has_type tells them
// apart.
const std::string* Graphql::field_type(std::string_view type, std::string_view field) const {
  auto* f = find_in(fields, type);
  return f ? find_in(*f, field) : nullptr;
}
const std::string* Graphql::type_category(std::string_view type) const { return find_in(types, type); }
const std::string* Graphql::mutation_category(std::string_view m) const { return find_in(mutations, m); }
const std::vector<std::string>* Graphql::union_members(std::string_view name) const { return find_in(unions, name); }

namespace {

using nlohmann::ordered_json;

// The reference points into obj, so obj must outlive it. `where` opens the message, as in rest[3]
// (a/b) lacks "category".
const ordered_json& member(const ordered_json& obj, const char* name, const std::string& where) {
  if (!obj.is_object()) throw base::errorf("{} is not an object", where);
  auto it = obj.find(name);
  if (it == obj.end()) throw base::errorf("{} lacks \"{}\"", where, name);
  return *it;
}

std::string string_member(const ordered_json& obj, const char* name, const std::string& where) {
  const auto& v = member(obj, name, where);
  if (!v.is_string()) throw base::errorf("{}: \"{}\" is not a string", where, name);
  return v.get<std::string>();
}

// Rejects only names outside the list; a missing one is left to member, which lets an optional
// member such as multi be absent. A non-empty array fails here too, because items() gives its
// indexes as names, and an empty one fails at the first member call.
void check_members(const ordered_json& obj, std::initializer_list<const char*> names, const std::string& where) {
  for (auto& [k, _] : obj.items()) {
    bool known = false;
    for (auto* n : names) known = known || k == n;
    if (!known) throw base::errorf("{}: unknown member \"{}\"", where, k);
  }
}

// The names in braces of a path template, in order.
std::vector<std::string> template_params(std::string_view path, const std::string& where) {
  std::vector<std::string> names;
  size_t i = 0;
  // In /x/{a}/y the brace opens at 3 and closes at 5, so the name is the one character at 4 and
  // the search resumes at 6.
  while ((i = path.find('{', i)) != std::string_view::npos) {
    size_t end = path.find('}', i);
    if (end == std::string_view::npos) throw base::errorf("{}: unclosed parameter in {}", where, path);
    std::string name(path.substr(i + 1, end - i - 1));
    bool ok = !name.empty();
    // A nested brace fails here: {a{b} yields the name a{b. The cast matters because isalnum is
    // undefined for negative values, which bytes above 0x7f can be as plain char.
    for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    if (!ok) throw base::errorf("{}: bad parameter name {{{}}}", where, name);
    names.push_back(std::move(name));
    i = end + 1;
  }
  return names;
}

RestOp parse_row(const ordered_json& row, size_t index) {
  std::string where = fmt::format("rest[{}]", index);
  check_members(row, {"id", "method", "host", "path", "category", "access", "permissions", "multi"}, where);
  RestOp op;
  // The id is read before the other members so that their messages can carry it beside the row
  // index.
  op.id = string_member(row, "id", where);
  where += " (" + op.id + ")";
  op.method = string_member(row, "method", where);
  op.host = string_member(row, "host", where);
  op.path = string_member(row, "path", where);
  op.category = string_member(row, "category", where);
  op.access = string_member(row, "access", where);
  static const std::set<std::string> methods{"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (!methods.count(op.method)) throw base::errorf("{}: method {}", where, op.method);
  // Access must follow from the method: GET says read and the other four say write, so a POST row
  // marked read is refused.
  if (op.access != (op.method == "GET" ? "read" : "write"))
    throw base::errorf("{}: access {} for {}", where, op.access, op.method);
  if (op.path.empty() || op.path[0] != '/') throw base::errorf("{}: path {} does not start with /", where, op.path);
  if (op.id.find('/') == std::string::npos) throw base::errorf("{}: id is not two words", where);
  const auto& perms = member(row, "permissions", where);
  if (!perms.is_array()) throw base::errorf("{}: permissions is not an array", where);
  for (const auto& p : perms) {
    if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
      throw base::errorf("{}: a permission is not [name, level]", where);
    Permission perm{p[0].get<std::string>(), p[1].get<std::string>()};
    if (perm.name.empty() || (perm.level != "read" && perm.level != "write" && perm.level != "admin"))
      throw base::errorf("{}: permission {}:{}", where, perm.name, perm.level);
    op.permissions.push_back(std::move(perm));
  }
  auto params = template_params(op.path, where);
  // The one optional member of a row. When present it has to name exactly one parameter of the
  // path template, so an empty array is refused as well as a second name.
  if (auto it = row.find("multi"); it != row.end()) {
    if (!it->is_array() || it->empty()) throw base::errorf("{}: multi is not a non-empty array", where);
    for (const auto& m : *it) {
      if (!m.is_string()) throw base::errorf("{}: multi holds a non-string", where);
      op.multi.push_back(m.get<std::string>());
      if (std::find(params.begin(), params.end(), op.multi.back()) == params.end())
        throw base::errorf("{}: multi names {}, which is not a parameter", where, op.multi.back());
    }
    if (op.multi.size() > 1) throw base::errorf("{}: more than one multi-segment parameter", where);
  }
  return op;
}

std::unordered_map<std::string, std::string> string_map(const ordered_json& obj, const std::string& where) {
  if (!obj.is_object()) throw base::errorf("{} is not an object", where);
  std::unordered_map<std::string, std::string> out;
  out.reserve(obj.size());
  for (auto& [k, v] : obj.items()) {
    if (!v.is_string()) throw base::errorf("{}.{} is not a string", where, k);
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Graphql parse_graphql(const ordered_json& g) {
  check_members(g, {"fields", "types", "mutations", "unions"}, "graphql");
  Graphql out;
  const auto& fields = member(g, "fields", "graphql");
  if (!fields.is_object()) throw base::Error("graphql.fields is not an object");
  // The type name joins the location, so a bad entry is reported as graphql.fields.Query.viewer is
  // not a string.
  for (auto& [type, f] : fields.items()) out.fields.emplace(type, string_map(f, "graphql.fields." + type));
  out.types = string_map(member(g, "types", "graphql"), "graphql.types");
  out.mutations = string_map(member(g, "mutations", "graphql"), "graphql.mutations");
  const auto& unions = member(g, "unions", "graphql");
  if (!unions.is_object()) throw base::Error("graphql.unions is not an object");
  for (auto& [name, members] : unions.items()) {
    if (!members.is_array()) throw base::errorf("graphql.unions.{} is not an array", name);
    std::vector<std::string> list;
    for (const auto& m : members) {
      if (!m.is_string()) throw base::errorf("graphql.unions.{} holds a non-string", name);
      list.push_back(m.get<std::string>());
    }
    out.unions.emplace(name, std::move(list));
  }
  // Query is the only type required. References between the four maps are not checked, so a field
  // may name a type that has no entry in fields, as scalars can.
  if (!out.has_type("Query")) throw base::Error("graphql.fields has no Query");
  return out;
}

}  // namespace

OperationTable parse_table(std::string_view text) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    // The JSON library's exception is turned into base::Error, which gives callers one type to
    // catch and keeps the parser's own message.
    throw base::Error(std::vector<std::string>{"parsing the operation table", e.what()});
  }
  return base::with_context("checking the operation table", [&] {
    check_members(doc, {"sources", "rest", "graphql"}, "the table");
    OperationTable table;
    const auto& s = member(doc, "sources", "the table");
    check_members(s, {"rest_api_description", "docs", "permissions_version", "openapi_version"}, "sources");
    table.sources = {string_member(s, "rest_api_description", "sources"), string_member(s, "docs", "sources"),
                     string_member(s, "permissions_version", "sources"),
                     string_member(s, "openapi_version", "sources")};
    const auto& rest = member(doc, "rest", "the table");
    if (!rest.is_array()) throw base::Error("rest is not an array");
    // Templates are compared as text, so /x/{a} and /x/{b} under the same method and host count as
    // two different keys.
    std::unordered_set<std::string> ids, keys;
    for (size_t i = 0; i < rest.size(); ++i) {
      RestOp op = parse_row(rest[i], i);
      if (!ids.insert(op.id).second) throw base::errorf("rest[{}]: id {} repeats", i, op.id);
      if (!keys.insert(op.method + " " + op.host + " " + op.path).second)
        throw base::errorf("rest[{}]: {} {} {} repeats", i, op.method, op.host, op.path);
      table.rest.push_back(std::move(op));
    }
    table.graphql = parse_graphql(member(doc, "graphql", "the table"));
    return table;
  });
}

// The static is initialised once even if first calls race, and the reference stays valid for the
// rest of the program's normal run.
const OperationTable& load_table() {
  static const OperationTable table = [] {
    try {
      return parse_table(embedded_table_text());
    } catch (const base::Error&) {
      FL_INVARIANT(false, "data/github.json is valid");
    }
  }();
  return table;
}

// The order is part of the interface: the route_ constants in the header index this vector, with
// 0, 2, 3 and 8 for the advertisement, receive-pack, the LFS batch and GraphQL. Adding at the end
// keeps them right; inserting earlier means changing them too.
const std::vector<BuiltinRoute>& builtin_routes() {
  using enum GithubHost;
  // Unlike REST rows, an id may repeat here and access does not follow the method: the POST to
  // git-upload-pack counts as read. The views point at string literals, so they never dangle.
  static const std::vector<BuiltinRoute> routes{
      {"git/upload-pack", "GET", Web, "/{owner}/{repo}/info/refs", "git", "read", {"contents:read"}, {},
       RouteKind::GitAdvertisement},
      {"git/upload-pack", "POST", Web, "/{owner}/{repo}/git-upload-pack", "git", "read", {"contents:read"}, {},
       RouteKind::Plain},
      {"git/receive-pack", "POST", Web, "/{owner}/{repo}/git-receive-pack", "git", "write", {"contents:write"}, {},
       RouteKind::ReceivePack},
      {"lfs/batch", "POST", Web, "/{owner}/{repo}/info/lfs/objects/batch", "git", "read", {"contents:read"}, {},
       RouteKind::LfsBatch},
      {"lfs/list-locks", "GET", Web, "/{owner}/{repo}/info/lfs/locks", "git", "read", {"contents:read"}, {},
       RouteKind::Plain},
      {"lfs/create-lock", "POST", Web, "/{owner}/{repo}/info/lfs/locks", "git", "write", {"contents:write"}, {},
       RouteKind::Plain},
      {"lfs/verify-locks", "POST", Web, "/{owner}/{repo}/info/lfs/locks/verify", "git", "read", {"contents:read"}, {},
       RouteKind::Plain},
      {"lfs/delete-lock", "POST", Web, "/{owner}/{repo}/info/lfs/locks/{lock_id}/unlock", "git", "write",
       {"contents:write"}, {}, RouteKind::Plain},
      {"graphql/request", "POST", Api, "/graphql", "meta", "read", {}, {}, RouteKind::GraphqlEndpoint},
      {"raw/get-content", "GET", Raw, "/{owner}/{repo}/{path}", "repos", "read", {"contents:read"}, {"path"},
       RouteKind::Plain},
      {"codeload/download-archive", "GET", Codeload, "/{owner}/{repo}/{path}", "repos", "read", {"contents:read"},
       {"path"}, RouteKind::Plain},
      {"objects/download-asset", "GET", Objects, "/{path}", "releases", "read", {"contents:read"}, {"path"},
       RouteKind::Plain},
      {"gist/get-raw", "GET", Gist, "/{username}/{gist_id}/{path}", "gists", "read", {}, {"path"}, RouteKind::Plain},
  };
  return routes;
}

// build_schema compares these ids by name to choose resources and context. Renaming git/push only
// here would give it Repo and Site with the plain Context instead of Ref with PushContext.
const std::vector<DerivedOperation>& derived_operations() {
  static const std::vector<DerivedOperation> ops{
      {"git/push", "git", "write", {"contents:write"}},
      {"lfs/download", "git", "read", {"contents:read"}},
      {"lfs/upload", "git", "write", {"contents:write"}},
      {"graphql/__schema", "meta", "read", {}},
  };
  return ops;
}

}  // namespace ruletide
