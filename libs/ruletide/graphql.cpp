// What a GraphQL document touches: one action per type, union or mutation,
// each on the resource its top-level field names.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ruletide/graphql.hpp"
#include "ruletide/json_reader.hpp"
#include "base/text.hpp"

namespace ruletide {

namespace {

using graphql::Document;
using graphql::Fragment;
using graphql::Operation;
using graphql::Selection;
using graphql::SelectionSet;
using graphql::Value;

// Thrown from deep in the recursion and caught per operation, where it becomes an Invalid answer.
struct too_deep {};

// Turns one operation into (action, resource) pairs. Root fields are flattened first; for a query
// each then picks its own resource, and the walk below it collects an action for each type or
// union it meets, with "unknown" for a field the schema lacks. The schema, variables and budget
// are held by reference and the fragments by pointer into the document, so all four must outlive
// this object.
class Analysis {
 public:
  Analysis(const Graphql& schema, const Document& doc, const nlohmann::json& variables, const Budget& budget)
      : schema_(schema), variables_(variables), budget_(budget) {
    for (const auto& f : doc.fragments) fragments_.emplace(f.name, &f);  // the first of a name counts
  }

  // The (action, resource) pairs of one operation, in order.
  std::vector<std::pair<std::string, ResourceRef>> operation(const Operation& op) {
    std::vector<std::pair<std::string, ResourceRef>> out;
    switch (op.type) {
      // A subscription is not analysed at all: it counts as one unknown action on the Site.
      case Operation::Type::Subscription: out.emplace_back("unknown", Site{}); break;
      case Operation::Type::Mutation: {
        // A set, so a mutation called twice under different aliases gives one pair, and the pairs
        // come out in name order.
        std::set<std::string> names;
        for (const Selection* f : top_level_fields(op.selections)) {
          if (f->name.starts_with("__")) continue;
          names.insert(schema_.mutation_category(f->name) ? "graphql/" + f->name : "unknown");
        }
        for (const auto& n : names) out.emplace_back(n, Site{});
        break;
      }
      case Operation::Type::Query:
        for (const Selection* f : top_level_fields(op.selections)) query_field(*f, out);
        break;
    }
    return out;
  }

 private:
  // Fragment spreads nest selection sets beyond what the parser saw; the
  // walk's own depth stays bounded so a chain of fragments cannot use up the
  // stack.
  static void check_depth(int depth) {
    // The limit itself is still allowed; one level more throws.
    if (depth > graphql::max_expanded_depth) throw too_deep{};
  }

  const Fragment* fragment(const std::string& name) const {
    auto it = fragments_.find(name);
    return it == fragments_.end() ? nullptr : it->second;
  }

  // The fields of a root selection set, fragments expanded in place.
  std::vector<const Selection*> top_level_fields(const SelectionSet& set) {
    std::vector<const Selection*> out;
    std::unordered_set<std::string> expanded;
    collect_fields(set, out, expanded, 1);
    return out;
  }

  // A fragment is expanded once: again, it would add the same fields, and
  // fragments that spread each other twice would grow without end.
  void collect_fields(const SelectionSet& set, std::vector<const Selection*>& out,
                      std::unordered_set<std::string>& expanded, int depth) {
    check_depth(depth);
    for (const auto& s : set) {
      switch (s.kind) {
        case Selection::Kind::Field: out.push_back(&s); break;
        case Selection::Kind::InlineFragment: collect_fields(s.selections, out, expanded, depth + 1); break;
        case Selection::Kind::FragmentSpread:
          if (const Fragment* f = fragment(s.name); f && expanded.insert(f->name).second)
            collect_fields(f->selections, out, expanded, depth + 1);
          break;
      }
    }
  }

  // An argument's text when it is a string literal or a variable bound to a
  // string.
  std::optional<std::string> string_argument(const Selection& field, std::string_view name) const {
    // The first argument of that name settles the answer. With `name: $n` and variables {"n":
    // "Tools"} the result is Tools; a number, or a variable that is unbound or bound to a
    // non-string, gives none.
    for (const auto& [n, v] : field.arguments) {
      if (n != name) continue;
      if (v.kind == Value::Kind::String) return v.text;
      if (v.kind == Value::Kind::Variable && variables_.is_object())
        if (auto it = variables_.find(v.text); it != variables_.end() && it->is_string()) return it->get<std::string>();
      return std::nullopt;
    }
    return std::nullopt;
  }

  bool is_type_or_union(const std::string& t) const { return schema_.has_type(t) || schema_.has_union(t); }

  void query_field(const Selection& f, std::vector<std::pair<std::string, ResourceRef>>& out) {
    if (f.name == "__schema" || f.name == "__type") {
      out.emplace_back("graphql/__schema", Site{});
      return;
    }
    if (f.name.starts_with("__")) return;
    const std::string* type = schema_.field_type("Query", f.name);
    if (!type) {
      out.emplace_back("unknown", Site{});
      return;
    }
    // The Site is kept whenever the arguments do not name something narrower. repository(owner:
    // "Acme", name: "Tools") gives Repo acme/tools, lower-cased so that letter case does not
    // change the entity a policy sees; without a usable name it stays the Site.
    ResourceRef resource = Site{};
    if (f.name == "repository") {
      auto owner = string_argument(f, "owner"), name = string_argument(f, "name");
      if (owner && name) resource = Repo{base::ascii_lower(*owner), base::ascii_lower(*name)};
    } else if (f.name == "organization" || f.name == "user" || f.name == "repositoryOwner") {
      if (auto login = string_argument(f, "login")) resource = Owner{base::ascii_lower(*login)};
    }
    std::set<std::string> actions;
    if (is_type_or_union(*type)) actions.insert("graphql/" + *type);
    // Each root field has its own set because it has its own resource: a fragment already walked
    // under one repository must be walked again under another.
    std::unordered_set<std::string> expanded;
    // The root selection set was depth 1, so the field's own selections start at 2.
    walk(f.selections, *type, actions, expanded, 2);
    for (const auto& a : actions) out.emplace_back(a, resource);
  }

  // Adds the actions of one selection set whose fields belong to the given type. The type passed
  // down changes with each field and type condition; depth grows by one for each nesting, whether
  // from a field, an inline fragment or a spread.
  void walk(const SelectionSet& set, const std::string& type, std::set<std::string>& actions,
            std::unordered_set<std::string>& expanded, int depth) {
    budget_.check();
    check_depth(depth);
    for (const auto& s : set) {
      switch (s.kind) {
        case Selection::Kind::Field: {
          if (s.name == "__typename") break;
          // A union has no fields of its own, so selecting one here beyond `__typename` is
          // recorded as unknown, and what lies below it is not walked.
          if (!schema_.has_type(type)) {
            actions.insert("unknown");
            break;
          }
          const std::string* v = schema_.field_type(type, s.name);
          if (!v) {
            actions.insert("unknown");
            break;
          }
          if (is_type_or_union(*v)) actions.insert("graphql/" + *v);
          walk(s.selections, *v, actions, expanded, depth + 1);
          break;
        }
        case Selection::Kind::InlineFragment:
          fragment_on(s.type_condition, s.selections, type, actions, expanded, depth + 1);
          break;
        case Selection::Kind::FragmentSpread: {
          const Fragment* f = fragment(s.name);
          if (!f) {
            actions.insert("unknown");
            break;
          }
          // A fragment adds the same actions wherever it is spread (its walk
          // depends only on its own type condition), so once is enough; this
          // also ends fragments that spread each other.
          if (!expanded.insert(f->name).second) break;
          fragment_on(f->type_condition, f->selections, type, actions, expanded, depth + 1);
          break;
        }
      }
    }
  }

  void fragment_on(const std::optional<std::string>& condition, const SelectionSet& set, const std::string& type,
                   std::set<std::string>& actions, std::unordered_set<std::string>& expanded, int depth) {
    // Without a type condition the fragment still selects on the enclosing type, so it adds no
    // action of its own.
    if (!condition) {
      walk(set, type, actions, expanded, depth);
      return;
    }
    // The condition's type is recorded even when the fragment selects nothing, and it replaces the
    // enclosing type for the walk.
    actions.insert(is_type_or_union(*condition) ? "graphql/" + *condition : "unknown");
    walk(set, *condition, actions, expanded, depth);
  }

  const Graphql& schema_;
  std::unordered_map<std::string, const Fragment*> fragments_;
  const nlohmann::json& variables_;
  const Budget& budget_;
};

}  // namespace

// Reads the JSON body, parses its query and maps every operation in the document to policy
// queries; an `operationName` in the body is not consulted. Failures return Invalid with a message
// that says whether the JSON or the document was at fault.
Mapping map_graphql(const Graphql& schema, const RequestContext& ctx, std::string_view body, const Budget& budget) {
  static const std::string body_context = "GraphQL request body is not JSON with a query: ";
  auto parsed = read_json(body, budget);
  if (auto* msg = std::get_if<std::string>(&parsed)) return Invalid{body_context + *msg};
  const auto& json = std::get<nlohmann::json>(parsed);
  if (!json.is_object()) return Invalid{body_context + "invalid type: expected an object with a \"query\""};
  auto q = json.find("query");
  if (q == json.end()) return Invalid{body_context + "missing field `query`"};
  if (!q->is_string()) return Invalid{body_context + "invalid type: `query` is not a string"};
  // A null value, static so that the reference below stays valid; arguments are looked up only in
  // an object, so null binds no variable.
  static const nlohmann::json no_variables;
  auto vars = json.find("variables");
  const nlohmann::json& variables = vars == json.end() ? no_variables : *vars;

  auto doc = graphql::parse_document(q->get_ref<const std::string&>(), budget);
  if (auto* msg = std::get_if<std::string>(&doc)) return Invalid{"GraphQL document: " + *msg};

  Analysis analysis(schema, std::get<Document>(doc), variables, budget);
  Queries out;
  std::set<std::pair<std::string, std::string>> seen;  // (action, "Type::id")
  for (const auto& op : std::get<Document>(doc).operations) {
    std::vector<std::pair<std::string, ResourceRef>> pairs;
    try {
      pairs = analysis.operation(op);
    } catch (const too_deep&) {
      return Invalid{fmt::format("GraphQL document: fragments nest selection sets more than {} deep",
                                 graphql::max_expanded_depth)};
    }
    for (auto& [action, resource] : pairs) {
      // Built before the resource is moved into the query. The type is part of the key because ids
      // of different types could coincide.
      std::string key = std::string(entity_type(resource)) + "::" + entity_id(resource);
      if (!seen.emplace(action, key).second) continue;
      PolicyQuery query{action, std::move(resource), ContextKind::GraphqlContext, ctx};
      query.operation = op.name;
      out.list.push_back(std::move(query));
    }
  }
  // Also reached when the root fields gave no pairs, as for a query of `__typename` alone.
  if (out.list.empty()) return Invalid{"GraphQL document has no operation"};
  return out;
}

}  // namespace ruletide
