// Evaluation of policies over a request and a store of entities, and the
// authorizer that combines permits and forbids.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ruletide/cedar/ast.hpp"
#include "ruletide/cedar/value.hpp"

namespace ruletide {

struct Entity {
  EntityUid uid;
  ValueRecord attrs;
  std::set<EntityUid> ancestors;  // every entity it is in, transitively
};

class Entities {
 public:
  Entities() = default;
  // Lookups fall back to `base` (the schema's actions), which must outlive this.
  explicit Entities(const Entities* base) : base_(base) {}

  // Adds an entity with its direct parents; ancestors() closes over them.
  void add(EntityUid uid, ValueRecord attrs, std::vector<EntityUid> parents);
  // Computes every entity's transitive ancestors; call after the last add().
  void close();

  const Entity* find(const EntityUid& uid) const;

 private:
  struct Pending {
    std::vector<EntityUid> parents;
  };
  std::map<EntityUid, Entity> map_;
  std::map<EntityUid, Pending> parents_;
  const Entities* base_ = nullptr;
};

struct AuthRequest {
  EntityUid principal, action, resource;
  Value context = Value::record({});
};

// Evaluates one expression; throws CedarError with the evaluation error.
Value evaluate(const Expr& e, const AuthRequest& req, const Entities& entities);

// Whether the policy's scope and conditions hold; throws on an evaluation error.
bool satisfied(const Policy& p, const AuthRequest& req, const Entities& entities);

struct PolicyError {
  std::string policy_id;
  std::string message;
};

struct AuthResponse {
  bool allow = false;
  // The policies that determined the answer, in policy-set order.
  std::vector<std::string> reasons;
  std::vector<PolicyError> errors;
};

AuthResponse authorize(const PolicySet& policies, const AuthRequest& req, const Entities& entities);

bool like_match(const std::u32string& s, const std::vector<PatternElem>& pattern);

}  // namespace ruletide
