// The schema model: entity types with their attributes and hierarchy,
// actions with their groups and what they apply to; its writer in the JSON
// schema format, and the check of a request against it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ruletide/cedar/eval.hpp"
#include "ruletide/cedar/value.hpp"

namespace ruletide {

struct SchemaType;
using SchemaTypePtr = std::shared_ptr<const SchemaType>;

struct SchemaAttr {
  SchemaTypePtr type;
  bool required = true;
};

struct SchemaType {
  enum class Kind { String, Long, Bool, Set, Record, Entity, Common } kind = Kind::String;
  SchemaTypePtr element;                    // Set
  std::map<std::string, SchemaAttr> attrs;  // Record
  std::vector<std::string> attr_order;      // Record, as written
  std::string name;                         // Entity (full path) or Common (name in the namespace)

  static SchemaTypePtr string() { return simple(Kind::String); }
  static SchemaTypePtr integer() { return simple(Kind::Long); }
  static SchemaTypePtr boolean() { return simple(Kind::Bool); }
  static SchemaTypePtr set_of(SchemaTypePtr e);
  static SchemaTypePtr entity(std::string name);
  static SchemaTypePtr common(std::string name);
  static SchemaTypePtr record(std::vector<std::pair<std::string, SchemaAttr>> attrs);

 private:
  static SchemaTypePtr simple(Kind k);
};

struct EntityTypeDef {
  std::string name;  // within the namespace, as in Repo
  std::vector<std::string> member_of;
  SchemaTypePtr shape;  // a Record, possibly empty
};

struct ActionDef {
  std::string id;
  std::vector<std::string> member_of;  // action ids in the same namespace; repeats kept
  bool applies = false;                // has an appliesTo entry
  std::vector<std::string> principal_types, resource_types;
  SchemaTypePtr context;  // a Record or a common type; null for none
};

class CedarSchema {
 public:
  explicit CedarSchema(std::string ns) : ns_(std::move(ns)) {}
  // The action list points into the definitions: moving keeps them, copying
  // would not.
  CedarSchema(CedarSchema&&) = default;
  CedarSchema& operator=(CedarSchema&&) = default;
  CedarSchema(const CedarSchema&) = delete;

  void add_common_type(std::string name, SchemaTypePtr type);
  void add_entity_type(EntityTypeDef def);
  void add_action(ActionDef def);

  // Checks that every reference resolves and the hierarchies have no cycles,
  // and computes the closures the checks below need. Throws CedarError.
  void finish();

  nlohmann::ordered_json to_json() const;

  const std::string& ns() const { return ns_; }
  std::string full(const std::string& name) const { return ns_.empty() ? name : ns_ + "::" + name; }
  std::string action_type() const { return full("Action"); }

  // Lookups by full path.
  const EntityTypeDef* entity_type(const std::string& full_name) const;
  const ActionDef* action(const EntityUid& uid) const;
  const std::vector<const ActionDef*>& actions() const { return action_list_; }
  // The common type resolved: a Record, Set, String, ...
  SchemaTypePtr resolve(const SchemaTypePtr& t) const;
  SchemaTypePtr context_of(const ActionDef& a) const;

  // Entity types that may be in `ancestor` (itself included).
  bool may_be_in(const std::string& type, const std::string& ancestor) const;
  // Whether action `a` is `group` or one of its members, transitively.
  bool action_in(const EntityUid& a, const EntityUid& group) const;

  // The actions as entities with their groups as parents.
  const Entities& action_entities() const { return action_entities_; }

  // Why a request does not fit, or nothing when it does.
  std::optional<std::string> check_request(const AuthRequest& req) const;
  // Why a value does not have the type, or nothing when it does.
  std::optional<std::string> check_value(const Value& v, const SchemaTypePtr& t) const;

 private:
  std::string ns_;
  std::vector<std::pair<std::string, SchemaTypePtr>> common_;
  std::vector<EntityTypeDef> entity_defs_;
  std::vector<ActionDef> action_defs_;
  std::map<std::string, std::size_t> entity_index_;  // by full path
  std::map<std::string, std::size_t> action_index_;  // by id
  std::map<std::string, std::set<std::string>> entity_ancestors_;
  std::vector<const ActionDef*> action_list_;
  Entities action_entities_;
};

}  // namespace ruletide
