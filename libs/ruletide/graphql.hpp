#pragma once
// GraphQL requests: a parser for executable documents and the analysis that
// turns a document into the types and mutations it touches.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ruletide/budget.hpp"
#include "ruletide/map.hpp"
#include "ruletide/table.hpp"

namespace ruletide::graphql {

// Selection sets may nest this deep and no deeper.
inline constexpr int max_selection_depth = 50;
// Selection sets nest at most this deep with fragment spreads expanded.
inline constexpr int max_expanded_depth = 256;
// Lists, input objects and type references in a document nest at most this deep.
inline constexpr int max_value_depth = 50;

struct Value {
  enum class Kind { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };
  Kind kind = Kind::Null;
  std::string text;  // a variable's or enum's name, a string's value, a number's digits
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> fields;
};

struct Selection;
using SelectionSet = std::vector<Selection>;

struct Selection {
  enum class Kind { Field, FragmentSpread, InlineFragment };
  Kind kind = Kind::Field;
  std::string name;  // a field's or a spread fragment's name
  std::vector<std::pair<std::string, Value>> arguments;
  std::optional<std::string> type_condition;  // inline fragments
  SelectionSet selections;
};

struct Operation {
  enum class Type { Query, Mutation, Subscription };
  Type type = Type::Query;
  std::optional<std::string> name;
  SelectionSet selections;
};

struct Fragment {
  std::string name;
  std::string type_condition;
  SelectionSet selections;
};

struct Document {
  std::vector<Operation> operations;  // in document order
  std::vector<Fragment> fragments;
};

// The document, or the parser's message ("line L, column C: ...").
std::variant<Document, std::string> parse_document(std::string_view text, const Budget& budget);

}  // namespace ruletide::graphql

namespace ruletide {

// The queries of a GraphQL request body (JSON with "query" and "variables").
Mapping map_graphql(const Graphql& schema, const RequestContext& ctx, std::string_view body, const Budget& budget);

}  // namespace ruletide
