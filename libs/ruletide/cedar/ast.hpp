// Syntax tree of policies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ruletide/cedar/value.hpp"

namespace ruletide {

enum class Var { Principal, Action, Resource, Context };

enum class ExprKind {
  Lit,        // value
  Variable,   // var
  Not, Neg,   // args[0]
  And, Or,    // args[0], args[1]
  If,         // args[0] then args[1] else args[2]
  Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul,
  In,         // args[0] in args[1]
  Has,        // args[0] has name
  GetAttr,    // args[0].name or args[0]["name"]
  Like,       // args[0] like pattern
  Is,         // args[0] is name [in args[1]]
  Contains, ContainsAll, ContainsAny,  // args[0].method(args[1])
  IsEmpty,    // args[0].isEmpty()
  SetLit,     // args
  RecordLit,  // fields
};

// One element of a `like` pattern: a literal character or the wildcard.
struct PatternElem {
  bool wildcard = false;
  char32_t ch = 0;
};

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
  ExprKind kind = ExprKind::Lit;
  Value value;
  Var var = Var::Principal;
  std::string name;  // attribute, or entity type of `is`
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> fields;
  std::vector<PatternElem> pattern;
  std::size_t line = 0;  // where it starts in the policy text, from 1
  std::size_t column = 0;
};

// The scope's constraint on the principal or the resource.
struct HeadConstraint {
  enum class Op { Any, Eq, In, Is, IsIn } op = Op::Any;
  EntityUid entity;         // Eq, In, IsIn
  std::string entity_type;  // Is, IsIn
};

struct ActionConstraint {
  enum class Op { Any, Eq, In } op = Op::Any;
  std::vector<EntityUid> entities;  // Eq: one; In: one or a list
  bool in_list = false;             // written as `in [...]`
};

struct Condition {
  bool when = true;  // false for `unless`
  ExprPtr expr;
};

struct Policy {
  std::string id;
  bool permit = true;
  std::vector<std::pair<std::string, std::string>> annotations;
  HeadConstraint principal;
  ActionConstraint action;
  HeadConstraint resource;
  std::vector<Condition> conditions;
  std::size_t line = 0;
};

struct PolicySet {
  std::vector<Policy> policies;
};

}  // namespace ruletide
