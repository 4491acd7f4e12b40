#pragma once
// From an intercepted request's host, method and path to the GitHub operation
// it invokes, the resource it acts on and the context policies see.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ruletide/budget.hpp"
#include "ruletide/policy.hpp"
#include "ruletide/table.hpp"

namespace ruletide {

// ---- resources and queries --------------------------------------------------

struct Site {
  bool operator==(const Site&) const = default;
};
struct Owner {
  std::string login;
  bool operator==(const Owner&) const = default;
};
struct Repo {
  std::string owner;
  std::string name;
  bool operator==(const Repo&) const = default;
};
struct Ref {
  std::string owner;
  std::string name;
  std::string ref;
  bool operator==(const Ref&) const = default;
};
using ResourceRef = std::variant<Site, Owner, Repo, Ref>;

// "Site", "Owner", "Repo" or "Ref" (the schema's entity type without namespace).
std::string_view entity_type(const ResourceRef& r);
// The entity id: the web host, the login, "owner/name", "owner/name#ref".
std::string entity_id(const ResourceRef& r);

// What every context record carries.
struct RequestContext {
  std::string method;                // as sent
  std::string host;                  // lower case
  std::string path;                  // before the first "?", as sent
  std::optional<std::string> query;  // after the first "?", when there is one
  bool operator==(const RequestContext&) const = default;
};

enum class ContextKind { Context, PushContext, GraphqlContext };

struct PolicyQuery {
  PolicyQuery(std::string action_, ResourceRef resource_, ContextKind kind_, RequestContext context_)
      : action(std::move(action_)), resource(std::move(resource_)), kind(kind_), context(std::move(context_)) {}

  std::string action;
  ResourceRef resource;
  ContextKind kind = ContextKind::Context;
  RequestContext context;
  std::string old_id;                    // PushContext only
  std::string new_id;                    // PushContext only
  std::optional<std::string> operation;  // GraphqlContext: the operation's name
};

// "{action} on {Type}::\"{id}\"", the text decisions name a query by.
std::string describe_query(const PolicyQuery& q);

struct Queries {
  std::vector<PolicyQuery> list;
};
struct NeedsBody {};
struct Invalid {
  std::string text;
};
using Mapping = std::variant<Queries, NeedsBody, Invalid>;

// ---- routes -----------------------------------------------------------------

struct TemplateSegment {
  enum class Kind { Literal, Param, MultiParam };
  Kind kind;
  std::string text;  // the literal, or the parameter's name
};

struct RouteEntry {
  std::vector<TemplateSegment> segments;
  bool has_multi = false;
  size_t literals = 0;
  const RestOp* rest = nullptr;          // a REST row, or
  const BuiltinRoute* builtin = nullptr;  // a built-in route
  size_t builtin_index = 0;

  std::string_view id() const;
  std::string_view path_template() const;
};

class RouteMap {
 public:
  // The table's rows, then the built-in routes, under their (host, method).
  explicit RouteMap(const OperationTable& table);
  // The entries for (host, method) in the order they are tried; none when the
  // key is unknown. Compared exactly as given.
  const std::vector<RouteEntry>* entries(std::string_view host, std::string_view method) const;

 private:
  std::unordered_map<std::string, std::vector<RouteEntry>> by_key_;
};

// The map of the compiled-in table, built on first use.
const RouteMap& route_map();

using Params = std::map<std::string, std::string>;

struct RouteMatch {
  const RouteEntry* entry;
  Params params;
};

// Splits a path (query already removed) into segments: leading and trailing
// "/" dropped, inner empty segments kept.
std::vector<std::string_view> path_segments(std::string_view path);

// The first entry under (host, method) whose template matches `path` (any
// query is ignored). Host and method are compared exactly as given.
std::optional<RouteMatch> match_route(const RouteMap& map, std::string_view host, std::string_view method,
                                      std::string_view path);

// Whether the request's operation is read from its body.
bool needs_body(const RouteMap& map, std::string_view host, std::string_view method, std::string_view path);
bool needs_body(std::string_view host, std::string_view method, std::string_view path);

// The request's context: host lower-cased, path split at the first "?".
RequestContext request_context(std::string_view host, std::string_view method, std::string_view path);

// The resource of a route's parameter values. Owner, repository and login ids
// are lower case, since GitHub's names are; a name holding "%" is refused, as
// GitHub would decode it and a policy naming the plain spelling would miss it.
std::variant<ResourceRef, Invalid> resource_for(const Params& params);

// The mapping of a request whose body (if any) is already decoded.
Mapping map_request(const OperationTable& table, const RouteMap& map, const request& req,
                    const std::optional<std::string>& body, const Budget& budget);
Mapping map_request(const request& req, const std::optional<std::string>& body, const Budget& budget);
// The whole road of a request: its body (if read) decoded, then mapped.
Mapping map_request(const request& req, const Budget& budget);

}  // namespace ruletide
