#pragma once
// GitHub's operations as the policy component knows them: the REST rows and
// GraphQL facts of data/github.json, and the routes and operations written
// here because GitHub's REST description does not cover them.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ruletide/github_host.hpp"

namespace ruletide {

struct Sources {
  std::string rest_api_description;
  std::string docs;
  std::string permissions_version;
  std::string openapi_version;
};

struct Permission {
  std::string name;
  std::string level;  // "read", "write" or "admin"
  bool operator==(const Permission&) const = default;
};

struct RestOp {
  std::string id;
  std::string method;
  std::string host;
  std::string path;
  std::string category;
  std::string access;
  std::vector<Permission> permissions;  // documentation order, repeats kept
  std::vector<std::string> multi;       // parameters that may span segments
};

struct Graphql {
  // type -> field -> the field's named type (wrappers removed)
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> fields;
  std::unordered_map<std::string, std::string> types;      // type -> category
  std::unordered_map<std::string, std::string> mutations;  // mutation -> category
  std::unordered_map<std::string, std::vector<std::string>> unions;

  bool has_type(std::string_view type) const;  // a key of fields
  bool has_union(std::string_view name) const;
  // The type of `type`.`field`, or none.
  const std::string* field_type(std::string_view type, std::string_view field) const;
  const std::string* type_category(std::string_view type) const;
  const std::string* mutation_category(std::string_view mutation) const;
  const std::vector<std::string>* union_members(std::string_view name) const;
};

struct OperationTable {
  Sources sources;
  std::vector<RestOp> rest;
  Graphql graphql;
};

// Parses and checks a table text; a text that breaks the format is an error
// naming what is wrong.
OperationTable parse_table(std::string_view text);

// The table compiled into the component, parsed on first use and kept.
const OperationTable& load_table();
// Its text, as embedded.
std::string_view embedded_table_text();

enum class RouteKind { Plain, GitAdvertisement, ReceivePack, LfsBatch, GraphqlEndpoint };

struct BuiltinRoute {
  std::string_view id;
  std::string_view method;
  GithubHost host;
  std::string_view path;
  std::string_view category;
  std::string_view access;
  std::vector<std::string_view> permissions;  // "name:level"
  std::vector<std::string_view> multi;
  RouteKind kind;
};

// The built-in routes; their index is their position.
const std::vector<BuiltinRoute>& builtin_routes();
inline constexpr size_t route_advertisement = 0;
inline constexpr size_t route_receive_pack = 2;
inline constexpr size_t route_lfs_batch = 3;
inline constexpr size_t route_graphql = 8;

struct DerivedOperation {
  std::string_view id;
  std::string_view category;
  std::string_view access;
  std::vector<std::string_view> permissions;  // "name:level"
};

// Operations the body routes produce: git/push, lfs/download, lfs/upload,
// graphql/__schema, in this order.
const std::vector<DerivedOperation>& derived_operations();

}  // namespace ruletide
