/*
 * Holds a schema of entity types, actions and common types, and checks values and requests against
 * it. Declarations are first collected as given; finish() then validates them, indexes them by
 * name and computes which types and actions can be inside which others. The lookups and checks
 * read those tables, so finish() must run after the last add and before them. Type names are
 * compared in the form full() returns, while to_json() writes them as declared. Failures in a
 * declaration are thrown as CedarError, whereas a value or request that does not fit comes back as
 * a message.
 */
#include "ruletide/cedar/schema.hpp"

#include <functional>

#include "base/text.hpp"

namespace ruletide {

SchemaTypePtr SchemaType::simple(Kind k) {
  auto t = std::make_shared<SchemaType>();
  t->kind = k;
  return t;
}

SchemaTypePtr SchemaType::set_of(SchemaTypePtr e) {
  auto t = std::make_shared<SchemaType>();
  t->kind = Kind::Set;
  t->element = std::move(e);
  return t;
}

SchemaTypePtr SchemaType::entity(std::string name) {
  auto t = std::make_shared<SchemaType>();
  t->kind = Kind::Entity;
  t->name = std::move(name);
  return t;
}

// Holds just the name. The type behind it is looked up by resolve() when needed, so a common type
// can be used before it is declared.
SchemaTypePtr SchemaType::common(std::string name) {
  auto t = std::make_shared<SchemaType>();
  t->kind = Kind::Common;
  t->name = std::move(name);
  return t;
}

// Attributes are kept twice: a map for lookup by name, and a list of names so that type_json() can
// write them in declared order.
SchemaTypePtr SchemaType::record(std::vector<std::pair<std::string, SchemaAttr>> attrs) {
  auto t = std::make_shared<SchemaType>();
  t->kind = Kind::Record;
  for (auto& [k, a] : attrs) {
    if (!t->attrs.emplace(k, a).second) throw CedarError("duplicate attribute `" + k + "` in a record type");
    t->attr_order.push_back(k);
  }
  return t;
}

// Like the other add functions, this only stores the declaration. Duplicates and unknown names are
// found by finish(), so declarations can come in any order.
void CedarSchema::add_common_type(std::string name, SchemaTypePtr type) {
  common_.emplace_back(std::move(name), std::move(type));
}

void CedarSchema::add_entity_type(EntityTypeDef def) {
  // A type without a shape gets an empty record, so later code can dereference the shape without a
  // null check.
  if (!def.shape) def.shape = SchemaType::record({});
  entity_defs_.push_back(std::move(def));
}

void CedarSchema::add_action(ActionDef def) { action_defs_.push_back(std::move(def)); }

// Replaces a common type by what it stands for, following an alias of an alias too. Null and other
// kinds are returned as they are. Just the outermost type is resolved: a set's element or a
// record's attributes may still be aliases.
SchemaTypePtr CedarSchema::resolve(const SchemaTypePtr& t) const {
  if (!t || t->kind != SchemaType::Kind::Common) return t;
  for (const auto& [n, ct] : common_) {
    if (n == t->name) return resolve(ct);
  }
  throw CedarError("undeclared common type `" + t->name + "`");
}

// An action with no declared context gets an empty record, so check_request() refuses any
// attribute passed to it.
SchemaTypePtr CedarSchema::context_of(const ActionDef& a) const {
  return a.context ? resolve(a.context) : SchemaType::record({});
}

// Rebuilds the derived tables from scratch, so it can be run again after more declarations. The
// indexes come first because the later checks and closures look names up in them. If it throws,
// the tables are only partly built and the schema is not ready for use.
void CedarSchema::finish() {
  entity_index_.clear();
  action_index_.clear();
  for (std::size_t i = 0; i < entity_defs_.size(); ++i) {
    // The index stores positions in entity_defs_, keyed by the name as full() gives it, so two
    // spellings of one type count as a duplicate.
    if (!entity_index_.emplace(full(entity_defs_[i].name), i).second) {
      throw CedarError("entity type `" + entity_defs_[i].name + "` is declared twice");
    }
  }
  for (std::size_t i = 0; i < action_defs_.size(); ++i) {
    if (!action_index_.emplace(action_defs_[i].id, i).second) {
      throw CedarError("action " + base::quoted_literal(action_defs_[i].id) + " is declared twice");
    }
  }
  std::set<std::string> commons;
  for (const auto& [n, t] : common_) {
    if (!commons.insert(n).second) throw CedarError("common type `" + n + "` is declared twice");
  }
  // Every type named anywhere must resolve.
  std::function<void(const SchemaTypePtr&)> check = [&](const SchemaTypePtr& t) {
    if (!t) return;
    switch (t->kind) {
      case SchemaType::Kind::Common: check(resolve(t)); break;
      case SchemaType::Kind::Set: check(t->element); break;
      case SchemaType::Kind::Record:
        for (const auto& [k, a] : t->attrs) check(a.type);
        break;
      case SchemaType::Kind::Entity:
        if (!entity_index_.count(full(t->name))) throw CedarError("undeclared entity type `" + t->name + "`");
        break;
      default: break;
    }
  };
  for (const auto& [n, t] : common_) check(t);
  for (const auto& e : entity_defs_) {
    // The shape may itself be a common type, so its references are checked first and the resolved
    // type must then be a record.
    check(e.shape);
    if (resolve(e.shape)->kind != SchemaType::Kind::Record) throw CedarError("the shape of `" + e.name + "` is not a record");
    for (const auto& m : e.member_of) {
      // The index is already complete, so a type may name itself or a later type as its parent.
      if (!entity_index_.count(full(m))) throw CedarError("undeclared entity type `" + m + "` in the parents of `" + e.name + "`");
    }
  }
  for (const auto& a : action_defs_) {
    for (const auto& m : a.member_of) {
      if (!action_index_.count(m)) throw CedarError("undeclared action " + base::quoted_literal(m) + " in the groups of " + base::quoted_literal(a.id));
    }
    for (const auto* list : {&a.principal_types, &a.resource_types}) {
      for (const auto& t : *list) {
        if (!entity_index_.count(full(t))) throw CedarError("undeclared entity type `" + t + "` in what " + base::quoted_literal(a.id) + " applies to");
      }
    }
    if (a.context) {
      check(a.context);
      if (resolve(a.context)->kind != SchemaType::Kind::Record) throw CedarError("the context of " + base::quoted_literal(a.id) + " is not a record");
    }
  }
  // Closures: entity types may form cycles, action groups may not.
  entity_ancestors_.clear();
  for (const auto& e : entity_defs_) {
    // Walks up the parents with a worklist. With User in Group and Group in Group, User gets
    // {Group}: Group is inserted, its own parent Group is queued, and the second insert fails.
    std::set<std::string>& out = entity_ancestors_[full(e.name)];
    std::vector<std::string> todo(e.member_of.begin(), e.member_of.end());
    while (!todo.empty()) {
      std::string t = full(todo.back());
      todo.pop_back();
      // A type already seen is not expanded again, which is what ends the walk when types form a
      // cycle.
      if (!out.insert(t).second) continue;
      const auto& def = entity_defs_[entity_index_.at(t)];
      todo.insert(todo.end(), def.member_of.begin(), def.member_of.end());
    }
  }
  action_entities_ = Entities();
  action_list_.clear();
  // Action groups are named by id alone, so an action and its groups all get this one entity type.
  const std::string at = action_type();
  for (const auto& a : action_defs_) {
    std::vector<EntityUid> parents;
    for (const auto& m : a.member_of) parents.push_back(EntityUid{at, m});
    action_entities_.add(EntityUid{at, a.id}, {}, std::move(parents));
    // These pointers lead into action_defs_, so adding another action can invalidate them until
    // finish() runs again.
    action_list_.push_back(&a);
  }
  // Must come after the last add() and before the loop below, which reads the ancestors it
  // computes.
  action_entities_.close();
  for (const auto& a : action_defs_) {
    const Entity* e = action_entities_.find(EntityUid{at, a.id});
    // An action whose groups lead back to it shows up among its own ancestors.
    if (e->ancestors.count(EntityUid{at, a.id})) throw CedarError("action " + base::quoted_literal(a.id) + " is in a cycle of action groups");
  }
}

// Expects the name in the form full() gives. Returns null for an unknown type; otherwise the
// pointer leads into entity_defs_ and lasts until that list changes.
const EntityTypeDef* CedarSchema::entity_type(const std::string& full_name) const {
  auto it = entity_index_.find(full_name);
  return it == entity_index_.end() ? nullptr : &entity_defs_[it->second];
}

const ActionDef* CedarSchema::action(const EntityUid& uid) const {
  // The index is keyed by id alone, so the type has to be compared first; otherwise User::"view"
  // would find the action "view".
  if (uid.type != action_type()) return nullptr;
  auto it = action_index_.find(uid.id);
  return it == action_index_.end() ? nullptr : &action_defs_[it->second];
}

// Tells whether an entity of `type` could be in one of type `ancestor`, itself included. It speaks
// of types, not of actual entities, and takes both names in full form.
bool CedarSchema::may_be_in(const std::string& type, const std::string& ancestor) const {
  if (type == ancestor) return true;
  auto it = entity_ancestors_.find(type);
  return it != entity_ancestors_.end() && it->second.count(ancestor) != 0;
}

// An action is in itself, even when undeclared. Beyond that, an unknown action is in no group.
bool CedarSchema::action_in(const EntityUid& a, const EntityUid& group) const {
  if (a == group) return true;
  const Entity* e = action_entities_.find(a);
  return e && e->ancestors.count(group) != 0;
}

namespace {

// Writes one type, recursing into elements and attributes. The type must not be null.
nlohmann::ordered_json type_json(const SchemaTypePtr& t) {
  nlohmann::ordered_json j;
  switch (t->kind) {
    case SchemaType::Kind::String: j["type"] = "String"; break;
    case SchemaType::Kind::Long: j["type"] = "Long"; break;
    case SchemaType::Kind::Bool: j["type"] = "Boolean"; break;
    case SchemaType::Kind::Set:
      j["type"] = "Set";
      j["element"] = type_json(t->element);
      break;
    case SchemaType::Kind::Entity:
      j["type"] = "Entity";
      j["name"] = t->name;
      break;
    // The alias is written by name and not expanded; its definition appears under commonTypes.
    case SchemaType::Kind::Common: j["type"] = t->name; break;
    case SchemaType::Kind::Record: {
      j["type"] = "Record";
      nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
      for (const auto& k : t->attr_order) {
        const auto& a = t->attrs.at(k);
        nlohmann::ordered_json aj = type_json(a.type);
        // Only optional attributes are marked, so one without the field counts as required.
        if (!a.required) aj["required"] = false;
        attrs[k] = std::move(aj);
      }
      j["attributes"] = std::move(attrs);
      break;
    }
  }
  return j;
}

}  // namespace

// Writes the declarations back as JSON under the namespace key ns_. The ordered type keeps them in
// the order they were added.
nlohmann::ordered_json CedarSchema::to_json() const {
  nlohmann::ordered_json ns;
  if (!common_.empty()) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    for (const auto& [n, t] : common_) c[n] = type_json(t);
    ns["commonTypes"] = std::move(c);
  }
  nlohmann::ordered_json ents = nlohmann::ordered_json::object();
  for (const auto& e : entity_defs_) {
    nlohmann::ordered_json ej = nlohmann::ordered_json::object();
    if (!e.member_of.empty()) ej["memberOfTypes"] = e.member_of;
    // An empty record is left out, as it is what a missing shape means. A shape that is an alias
    // also has no attrs of its own, so its kind is tested to keep it in.
    if (!e.shape->attrs.empty() || e.shape->kind != SchemaType::Kind::Record) ej["shape"] = type_json(e.shape);
    ents[e.name] = std::move(ej);
  }
  ns["entityTypes"] = std::move(ents);
  nlohmann::ordered_json acts = nlohmann::ordered_json::object();
  for (const auto& a : action_defs_) {
    nlohmann::ordered_json aj = nlohmann::ordered_json::object();
    // An action that applies to something gets a memberOf list even if it is empty; one with
    // neither groups nor appliesTo is written as an empty object.
    if (!a.member_of.empty() || a.applies) {
      nlohmann::ordered_json m = nlohmann::ordered_json::array();
      for (const auto& g : a.member_of) m.push_back({{"id", g}});
      aj["memberOf"] = std::move(m);
    }
    if (a.applies) {
      nlohmann::ordered_json ap;
      ap["principalTypes"] = a.principal_types;
      ap["resourceTypes"] = a.resource_types;
      if (a.context) ap["context"] = type_json(a.context);
      aj["appliesTo"] = std::move(ap);
    }
    acts[a.id] = std::move(aj);
  }
  ns["actions"] = std::move(acts);
  nlohmann::ordered_json out;
  out[ns_] = std::move(ns);
  return out;
}

// Returns nothing when v fits the type, or a message about the first mismatch found. Nested
// records put the attribute names in front, from the outside in.
std::optional<std::string> CedarSchema::check_value(const Value& v, const SchemaTypePtr& type) const {
  SchemaTypePtr t = resolve(type);
  auto mismatch = [&](const char* want) {
    return std::optional<std::string>(v.to_cedar() + " is not of type " + want);
  };
  switch (t->kind) {
    case SchemaType::Kind::String:
      if (!v.is(Value::Kind::String)) return mismatch("String");
      return std::nullopt;
    case SchemaType::Kind::Long:
      if (!v.is(Value::Kind::Long)) return mismatch("Long");
      return std::nullopt;
    case SchemaType::Kind::Bool:
      if (!v.is(Value::Kind::Bool)) return mismatch("Boolean");
      return std::nullopt;
    case SchemaType::Kind::Entity:
      // The entity's type must match exactly; being in an entity of the declared type is not
      // enough.
      if (!v.is(Value::Kind::Entity) || v.as_entity().type != full(t->name)) return mismatch(full(t->name).c_str());
      return std::nullopt;
    case SchemaType::Kind::Set:
      if (!v.is(Value::Kind::Set)) return mismatch("Set");
      // An empty set passes for any element type.
      for (const auto& m : v.as_set()) {
        if (auto e = check_value(m, t->element)) return e;
      }
      return std::nullopt;
    case SchemaType::Kind::Record: {
      if (!v.is(Value::Kind::Record)) return mismatch("Record");
      const auto& rec = v.as_record();
      // Records are closed. For a required Long `a` and an optional String `b`, `{a: 1}` fits,
      // `{a: 1, c: 2}` fails because `c` is undeclared, and `{b: "x"}` fails in the second loop
      // because `a` is missing.
      for (const auto& [k, val] : rec) {
        auto it = t->attrs.find(k);
        if (it == t->attrs.end()) return "attribute " + base::quoted_literal(k) + " is not declared";
        if (auto e = check_value(val, it->second.type)) return "attribute " + base::quoted_literal(k) + ": " + *e;
      }
      for (const auto& [k, a] : t->attrs) {
        if (a.required && !rec.count(k)) return "required attribute " + base::quoted_literal(k) + " is missing";
      }
      return std::nullopt;
    }
    // resolve() has already replaced aliases, so this case is there to complete the switch.
    case SchemaType::Kind::Common: break;
  }
  return std::nullopt;
}

// Checks the action first, since its definition supplies the allowed principal and resource types
// and the context type. Returns the first problem as a message, or nothing if the request fits.
std::optional<std::string> CedarSchema::check_request(const AuthRequest& req) const {
  const ActionDef* a = action(req.action);
  if (!a) return "action " + to_cedar(req.action) + " is not declared in the schema";
  if (!a->applies) return "action " + to_cedar(req.action) + " does not apply to any principal or resource";
  // Declared names go through full() before the comparison, because a request carries complete
  // type names.
  auto listed = [&](const std::vector<std::string>& types, const std::string& t) {
    for (const auto& x : types) {
      if (full(x) == t) return true;
    }
    return false;
  };
  if (!listed(a->principal_types, req.principal.type)) {
    return "principal type `" + req.principal.type + "` is not valid for " + to_cedar(req.action);
  }
  if (!listed(a->resource_types, req.resource.type)) {
    return "resource type `" + req.resource.type + "` is not valid for " + to_cedar(req.action);
  }
  if (auto e = check_value(req.context, context_of(*a))) {
    return "context " + req.context.to_cedar() + " is not valid for " + to_cedar(req.action) + ": " + *e;
  }
  return std::nullopt;
}

}  // namespace ruletide
