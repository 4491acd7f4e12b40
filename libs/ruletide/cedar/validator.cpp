/*
 * Type-checks policies against a schema without evaluating them, and returns errors and warnings.
 * For each policy, validate() lets NameCheck collect undeclared names, then lists the environments
 * (principal type, resource type and action) that the policy's scope admits, and runs a Checker
 * over the conditions in each. The Checker works out types from the operands upwards; a boolean
 * may be known to be true or false, which prunes branches and reveals policies that cannot apply.
 * Along with the types travel Caps, the optional attributes proven present so far. A type error is
 * thrown as TypeFail and caught per environment, so the remaining environments are still checked.
 */
#include "ruletide/cedar/validator.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "base/text.hpp"

namespace ruletide {

namespace {

struct VType;
using VTypePtr = std::shared_ptr<const VType>;

struct VAttr {
  VTypePtr type;
  bool required = true;
  bool operator==(const VAttr& o) const;
};

// The static type of an expression. True and False are booleans whose value is known already, and
// Never is the neutral start for lub(). Only the fields that belong to k are set: elem for Set,
// attrs for Record, entity and perhaps literal for Entity.
struct VType {
  // The order matters: want() uses these values as indexes into its table of names.
  enum class K { Never, True, False, Bool, Long, String, Set, Record, Entity } k = K::Never;
  VTypePtr elem;
  std::map<std::string, VAttr> attrs;
  std::string entity;                  // full type name
  std::optional<EntityUid> literal;    // a known entity, as for action literals
  bool is_bool() const { return k == K::True || k == K::False || k == K::Bool; }
};

VTypePtr mk(VType::K k) {
  auto t = std::make_shared<VType>();
  t->k = k;
  return t;
}

// Shared by every expression of the type, so they must not be changed in place; code that needs a
// variant makes a new VType.
const VTypePtr type_true = mk(VType::K::True);
const VTypePtr type_false = mk(VType::K::False);
const VTypePtr type_bool = mk(VType::K::Bool);
const VTypePtr type_long = mk(VType::K::Long);
const VTypePtr type_string = mk(VType::K::String);

bool same(const VTypePtr& a, const VTypePtr& b);

bool VAttr::operator==(const VAttr& o) const { return required == o.required && same(type, o.type); }

bool same(const VTypePtr& a, const VTypePtr& b) {
  if (a->k != b->k) return false;
  switch (a->k) {
    case VType::K::Set: return same(a->elem, b->elem);
    case VType::K::Record: return a->attrs == b->attrs;
    case VType::K::Entity: return a->entity == b->entity;
    default: return true;
  }
}

// The type as error messages print it. Known booleans appear as plain Bool, and an optional
// attribute gets a question mark, as in {path: String, query?: String}.
std::string show(const VTypePtr& t) {
  switch (t->k) {
    case VType::K::Never: return "never";
    case VType::K::True:
    case VType::K::False:
    case VType::K::Bool: return "Bool";
    case VType::K::Long: return "Long";
    case VType::K::String: return "String";
    case VType::K::Set: return "Set<" + show(t->elem) + ">";
    case VType::K::Record: {
      std::string s = "{";
      for (const auto& [k, a] : t->attrs) s += (s.size() > 1 ? ", " : "") + k + (a.required ? "" : "?") + ": " + show(a.type);
      return s + "}";
    }
    case VType::K::Entity: return t->entity;
  }
  return "?";
}

// The least upper bound in strict mode: no unions of entity types, records
// only with the same attributes.
std::optional<VTypePtr> lub(const VTypePtr& a, const VTypePtr& b) {
  // Never gives way to the other side, which lets a set literal start from it: for [1, 2] the
  // element type goes from Never to Long and stays Long.
  if (a->k == VType::K::Never) return b;
  if (b->k == VType::K::Never) return a;
  // Equal known values keep their knowledge: True with True stays True, while True with False
  // widens to Bool.
  if (a->is_bool() && b->is_bool()) return a->k == b->k ? a : type_bool;
  if (a->k != b->k) return std::nullopt;
  switch (a->k) {
    case VType::K::Long:
    case VType::K::String: return a;
    case VType::K::Set: {
      auto e = lub(a->elem, b->elem);
      if (!e) return std::nullopt;
      auto t = mk(VType::K::Set);
      // The cast is sound because mk() has just created the object as non-const and nobody else
      // holds it yet.
      std::const_pointer_cast<VType>(t)->elem = *e;
      return t;
    }
    case VType::K::Entity: {
      if (a->entity != b->entity) return std::nullopt;
      if (a->literal && b->literal && *a->literal == *b->literal) return a;
      // The two sides may be different entities of one type, so the result must forget the
      // literal. It is cleared on a copy, because a may still be in use elsewhere.
      auto t = std::make_shared<VType>(*a);
      t->literal.reset();
      return VTypePtr(t);
    }
    case VType::K::Record: {
      // Equal sizes, together with finding each name of a in b, prove that both records have the
      // same names.
      if (a->attrs.size() != b->attrs.size()) return std::nullopt;
      auto t = std::make_shared<VType>();
      t->k = VType::K::Record;
      for (const auto& [k, x] : a->attrs) {
        auto it = b->attrs.find(k);
        // Optional and required do not mix: a record literal, whose attributes are all required,
        // has no bound with a record type where one of them is optional.
        if (it == b->attrs.end() || it->second.required != x.required) return std::nullopt;
        auto e = lub(x.type, it->second.type);
        if (!e) return std::nullopt;
        t->attrs[k] = VAttr{*e, x.required};
      }
      return VTypePtr(t);
    }
    default: return std::nullopt;
  }
}

// Which expressions are known to have which optional attribute: `e has a`
// adds (e, a) for whatever runs only when it held.
using Caps = std::set<std::pair<std::string, std::string>>;

// Gives equal text for two expressions that denote the same value, so that the `has` test and the
// later access, which are separate nodes, meet in Caps. Variables, literals and attribute chains
// on them qualify. Anything else is keyed by its own address, so testing `(if a then b else c) has
// x` does not unlock x on a second copy of that expression.
std::string key(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Variable: return "v" + std::to_string(static_cast<int>(e.var));
    case ExprKind::Lit: return "l" + e.value.to_cedar();
    // Quoting the name keeps chains apart when an attribute name itself contains a dot.
    case ExprKind::GetAttr: return key(*e.args[0]) + "." + base::quoted_literal(e.name);
    default: return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(&e));
  }
}

struct Typed {
  VTypePtr type;
  Caps caps;  // hold when the expression is true
};

// Thrown by Checker::fail() and by validate(), and caught only in validate(). The throw ends the
// check of that environment, so each environment reports at most its first failure.
struct TypeFail {
  std::string message;
};

// One kind of request that the policy may meet. action points into the schema, which must outlive
// it.
struct Env {
  std::string principal, resource;
  const ActionDef* action = nullptr;
  EntityUid action_uid;
};

// Checks expressions for one environment. It keeps references to the schema and the Env, so both
// must outlive it, and a new one is needed for each environment.
class Checker {
 public:
  Checker(const CedarSchema& s, const Env& env) : s_(s), env_(env) {}

  // Returns the type of e, given the caps that hold whenever e is evaluated. The returned caps are
  // only those that e itself adds when true; the caller decides where they may be used. Throws
  // TypeFail on the first error.
  Typed run(const Expr& e, const Caps& caps) {
    switch (e.kind) {
      case ExprKind::Lit: return {lit(e.value), {}};
      case ExprKind::Variable: return {var(e.var), {}};
      case ExprKind::Not: {
        Typed a = run(*e.args[0], caps);
        want_bool(a, e);
        // The operand's caps are dropped: they hold when the operand is true, which is just when
        // the negation is false.
        return {a.type->k == VType::K::True ? type_false : a.type->k == VType::K::False ? type_true : type_bool, {}};
      }
      case ExprKind::Neg: want(run(*e.args[0], caps), VType::K::Long, e); return {type_long, {}};
      case ExprKind::And: {
        Typed l = run(*e.args[0], caps);
        want_bool(l, e);
        // The right side would never run, so it is not checked, and a type error in it goes
        // unreported in this environment.
        if (l.type->k == VType::K::False) return {type_false, {}};
        Caps inner = caps;
        // The right side runs only if the left held, so it may rely on the left's caps: `context
        // has query && context.query like "a*"` passes, the reverse order fails.
        inner.insert(l.caps.begin(), l.caps.end());
        Typed r = run(*e.args[1], inner);
        want_bool(r, e);
        Caps out = l.caps;
        out.insert(r.caps.begin(), r.caps.end());
        if (r.type->k == VType::K::False) return {type_false, {}};
        if (l.type->k == VType::K::True) return {r.type, out};
        return {r.type->k == VType::K::True ? type_bool : type_bool, out};
      }
      case ExprKind::Or: {
        Typed l = run(*e.args[0], caps);
        want_bool(l, e);
        if (l.type->k == VType::K::True) return {type_true, l.caps};
        // Uses the incoming caps only: when the right side runs the left was false, so nothing the
        // left tested for is known to be there.
        Typed r = run(*e.args[1], caps);
        want_bool(r, e);
        if (l.type->k == VType::K::False) return r;
        if (r.type->k == VType::K::True) return {type_true, r.caps};
        if (r.type->k == VType::K::False) return {type_bool, l.caps};
        Caps both;
        // Either side may have made the result true, so only a cap that both sides give survives.
        // With `context has a || context has b` neither attribute may be read afterwards.
        std::set_intersection(l.caps.begin(), l.caps.end(), r.caps.begin(), r.caps.end(), std::inserter(both, both.end()));
        return {type_bool, both};
      }
      case ExprKind::If: {
        Typed c = run(*e.args[0], caps);
        want_bool(c, e);
        Caps inner = caps;
        inner.insert(c.caps.begin(), c.caps.end());
        // With a known condition only the branch that runs is checked and gives the type. The
        // other may then be ill-typed or of a different type.
        if (c.type->k == VType::K::True) return run(*e.args[1], inner);
        if (c.type->k == VType::K::False) return run(*e.args[2], caps);
        Typed a = run(*e.args[1], inner);
        Typed b = run(*e.args[2], caps);
        auto t = lub(a.type, b.type);
        if (!t) fail(e, "the branches of `if` have incompatible types " + show(a.type) + " and " + show(b.type));
        Caps both;
        // Which branch ran is not known later, so again only the caps of both are kept.
        std::set_intersection(a.caps.begin(), a.caps.end(), b.caps.begin(), b.caps.end(), std::inserter(both, both.end()));
        return {*t, both};
      }
      case ExprKind::Eq:
      case ExprKind::Ne: {
        Typed l = run(*e.args[0], caps);
        Typed r = run(*e.args[1], caps);
        VTypePtr t;
        // Two literals compare as they are.
        if (e.args[0]->kind == ExprKind::Lit && e.args[1]->kind == ExprKind::Lit) {
          // Skips equality() and its demand for compatible types, so `1 == "a"` is no type error
          // here.
          t = e.args[0]->value == e.args[1]->value ? type_true : type_false;
        } else {
          t = equality(l.type, r.type, e);
        }
        // The comparison was typed as ==, so a known answer has to be turned round for !=.
        if (e.kind == ExprKind::Ne) t = t->k == VType::K::True ? type_false : t->k == VType::K::False ? type_true : type_bool;
        return {t, {}};
      }
      case ExprKind::Lt:
      case ExprKind::Le:
      case ExprKind::Gt:
      case ExprKind::Ge:
        want(run(*e.args[0], caps), VType::K::Long, e);
        want(run(*e.args[1], caps), VType::K::Long, e);
        return {type_bool, {}};
      case ExprKind::Add:
      case ExprKind::Sub:
      case ExprKind::Mul:
        want(run(*e.args[0], caps), VType::K::Long, e);
        want(run(*e.args[1], caps), VType::K::Long, e);
        return {type_long, {}};
      case ExprKind::In: {
        Typed l = run(*e.args[0], caps);
        want(l, VType::K::Entity, e);
        Typed r = run(*e.args[1], caps);
        return {in(l.type, r.type, *e.args[1], e), {}};
      }
      case ExprKind::Has: {
        Typed l = run(*e.args[0], caps);
        const std::map<std::string, VAttr>* attrs = attributes(l.type, e);
        auto it = attrs->find(e.name);
        // The type is known not to have the attribute, so the test is false rather than an error.
        // This lets one policy cover several resource types and guard each access with `has`.
        if (it == attrs->end()) return {type_false, {}};
        // A record's required attribute is always there; an entity may be
        // missing from the store, so its attributes are not certain.
        if (it->second.required && l.type->k == VType::K::Record) return {type_true, {}};
        if (it->second.required) return {type_bool, {}};
        std::pair<std::string, std::string> cap{key(*e.args[0]), e.name};
        // An earlier test already proved it, so a repeated `has` is True. The first time the
        // result is Bool and carries the new cap.
        if (caps.count(cap)) return {type_true, {}};
        return {type_bool, {cap}};
      }
      case ExprKind::GetAttr: {
        Typed l = run(*e.args[0], caps);
        const std::map<std::string, VAttr>* attrs = attributes(l.type, e);
        auto it = attrs->find(e.name);
        if (it == attrs->end()) {
          fail(e, "attribute " + base::quoted_literal(e.name) + " is not declared on " + show(l.type));
        }
        // The access must build the same pair as the `has` case above, from the key of the object
        // and the attribute name, or the cap would not be found.
        if (!it->second.required && !caps.count({key(*e.args[0]), e.name})) {
          fail(e, "unsafe access to the optional attribute " + base::quoted_literal(e.name) + " of " + show(l.type) +
                      " for action " + to_cedar(env_.action_uid) + ": test for it with `has` first");
        }
        return {it->second.type, {}};
      }
      case ExprKind::Like: want(run(*e.args[0], caps), VType::K::String, e); return {type_bool, {}};
      case ExprKind::Is: {
        Typed l = run(*e.args[0], caps);
        want(l, VType::K::Entity, e);
        // An environment fixes the exact entity type, so `is` is decided here. On a mismatch an
        // `in` part is not even checked.
        if (l.type->entity != e.name) return {type_false, {}};
        if (e.args.size() < 2) return {type_true, {}};
        Typed r = run(*e.args[1], caps);
        return {in(l.type, r.type, *e.args[1], e), {}};
      }
      case ExprKind::Contains: {
        Typed l = run(*e.args[0], caps);
        want(l, VType::K::Set, e);
        Typed x = run(*e.args[1], caps);
        // The element must be comparable with the members: a String looked up in a Set<Long> is an
        // error, not merely false.
        if (!lub(l.type->elem, x.type)) fail(e, "`contains` of " + show(x.type) + " in " + show(l.type));
        return {type_bool, {}};
      }
      case ExprKind::ContainsAll:
      case ExprKind::ContainsAny: {
        Typed l = run(*e.args[0], caps);
        want(l, VType::K::Set, e);
        Typed r = run(*e.args[1], caps);
        want(r, VType::K::Set, e);
        if (!lub(l.type->elem, r.type->elem)) fail(e, "sets of incompatible types " + show(l.type) + " and " + show(r.type));
        return {type_bool, {}};
      }
      case ExprKind::IsEmpty: want(run(*e.args[0], caps), VType::K::Set, e); return {type_bool, {}};
      case ExprKind::SetLit: {
        if (e.args.empty()) fail(e, "empty set literals are not allowed: their element type is unknown");
        VTypePtr t = mk(VType::K::Never);
        for (const auto& a : e.args) {
          Typed m = run(*a, caps);
          // Widens the element type member by member. [true, false] gives Set<Bool>, and a String
          // next to a Long fails.
          auto u = lub(t, m.type);
          if (!u) fail(e, "set members of incompatible types " + show(t) + " and " + show(m.type));
          t = *u;
        }
        auto s = std::make_shared<VType>();
        s->k = VType::K::Set;
        s->elem = t;
        return {s, {}};
      }
      case ExprKind::RecordLit: {
        auto r = std::make_shared<VType>();
        r->k = VType::K::Record;
        for (const auto& [k, v] : e.fields) r->attrs[k] = VAttr{run(*v, caps).type, true};
        return {r, {}};
      }
    }
    fail(e, "unknown expression");
  }

  // Turns a schema type into a VType, with common types resolved first and the optional marks
  // kept. A new tree is built for each Set, Record or Entity, so results are not shared between
  // calls.
  VTypePtr from_schema(const SchemaTypePtr& st) const {
    SchemaTypePtr t = s_.resolve(st);
    switch (t->kind) {
      case SchemaType::Kind::String: return type_string;
      case SchemaType::Kind::Long: return type_long;
      case SchemaType::Kind::Bool: return type_bool;
      case SchemaType::Kind::Set: {
        auto s = std::make_shared<VType>();
        s->k = VType::K::Set;
        s->elem = from_schema(t->element);
        return s;
      }
      case SchemaType::Kind::Entity: {
        auto s = std::make_shared<VType>();
        s->k = VType::K::Entity;
        s->entity = s_.full(t->name);
        return s;
      }
      case SchemaType::Kind::Record: {
        auto s = std::make_shared<VType>();
        s->k = VType::K::Record;
        for (const auto& [k, a] : t->attrs) s->attrs[k] = VAttr{from_schema(a.type), a.required};
        return s;
      }
      case SchemaType::Kind::Common: break;
    }
    return type_string;
  }

 private:
  // Callers mostly pass the operator's expression rather than the operand's, so the position in
  // the message is that of the operator.
  [[noreturn]] void fail(const Expr& e, const std::string& what) const {
    throw TypeFail{what + " (line " + std::to_string(e.line) + ", column " + std::to_string(e.column) + ")"};
  }
  void want_bool(const Typed& t, const Expr& e) const {
    if (!t.type->is_bool()) fail(e, "expected a Bool, found " + show(t.type));
  }
  void want(const Typed& t, VType::K k, const Expr& e) const {
    if (t.type->k != k) {
      // One entry per VType::K in the order of the enum: Set is 6 and gives "a set". A new kind
      // needs an entry at its place here.
      static const char* type_names[] = {"never", "Bool", "Bool", "Bool", "Long", "String", "a set", "a record", "an entity"};
      fail(e, std::string("expected ") + type_names[static_cast<int>(k)] + ", found " + show(t.type));
    }
  }

  VTypePtr entity_type(const std::string& type, std::optional<EntityUid> literal) const {
    auto t = std::make_shared<VType>();
    t->k = VType::K::Entity;
    t->entity = type;
    t->literal = std::move(literal);
    return t;
  }

  VTypePtr lit(const Value& v) const {
    switch (v.kind()) {
      case Value::Kind::Bool: return v.as_bool() ? type_true : type_false;
      case Value::Kind::Long: return type_long;
      case Value::Kind::String: return type_string;
      case Value::Kind::Entity: return entity_type(v.as_entity().type, v.as_entity());
      default: return type_string;  // the parser makes no other literals
    }
  }

  VTypePtr var(Var v) const {
    switch (v) {
      case Var::Principal: return entity_type(env_.principal, std::nullopt);
      case Var::Resource: return entity_type(env_.resource, std::nullopt);
      // The action is the one variable whose exact entity is known, so conditions on it can be
      // decided per environment. For principal and resource only the type is known.
      case Var::Action: return entity_type(s_.action_type(), env_.action_uid);
      case Var::Context: return from_schema(s_.context_of(*env_.action));
    }
    return type_string;
  }

  // Strict typing: both sides must share a type, except two entities of
  // different types, which are simply never equal.
  VTypePtr equality(const VTypePtr& l, const VTypePtr& r, const Expr& e) const {
    if (l->k == VType::K::Entity && r->k == VType::K::Entity) {
      // Both entities are known, as in `action == Action::"read"`, so the answer is exact in each
      // environment.
      if (l->literal && r->literal) return *l->literal == *r->literal ? type_true : type_false;
      if (l->entity != r->entity) return type_false;
      return type_bool;
    }
    if (!lub(l, r)) {
      fail(e, std::string("`") + (e.kind == ExprKind::Ne ? "!=" : "==") + "` compares values of incompatible types " +
                  show(l) + " and " + show(r));
    }
    return type_bool;
  }

  // Types `l in r`, where rhs is the expression behind r. The answer is exact for a known action
  // against known actions; otherwise only the schema's hierarchy counts, which can rule membership
  // out but not prove it.
  VTypePtr in(const VTypePtr& l, const VTypePtr& r, const Expr& rhs, const Expr& e) const {
    std::vector<EntityUid> literals;
    bool all_literal = true;
    std::string rtype;
    if (r->k == VType::K::Entity) {
      rtype = r->entity;
      if (r->literal) literals.push_back(*r->literal);
      else all_literal = false;
    } else if (r->k == VType::K::Set && r->elem->k == VType::K::Entity) {
      rtype = r->elem->entity;
      if (rhs.kind == ExprKind::SetLit) {
        // The set's type no longer holds its members, so the literals are read from the expression
        // itself. One member that is not an entity literal makes the exact answer impossible.
        for (const auto& a : rhs.args) {
          if (a->kind == ExprKind::Lit && a->value.is(Value::Kind::Entity)) literals.push_back(a->value.as_entity());
          else all_literal = false;
        }
      } else {
        all_literal = false;
      }
    } else {
      fail(e, "`in` needs an entity or a set of entities on its right, found " + show(r));
    }
    if (l->entity == s_.action_type() && rtype == s_.action_type() && l->literal && all_literal) {
      // One matching group is enough. In the GitHub-like test schema git/push is in git:write,
      // which is in write, so `action in [Action::"read", Action::"write"]` is true for it.
      for (const auto& g : literals) {
        if (s_.action_in(*l->literal, g)) return type_true;
      }
      return type_false;
    }
    // No entity of the left type can be below the right type, as with a Site in a Repo, so the
    // test is known to be false.
    if (!s_.may_be_in(l->entity, rtype)) return type_false;
    return type_bool;
  }

  // The attributes that `.` and `has` may look up. For a record the pointer goes into t itself, so
  // the caller must keep t alive; for an entity it goes into a shape held by shapes_.
  const std::map<std::string, VAttr>* attributes(const VTypePtr& t, const Expr& e) {
    if (t->k == VType::K::Record) return &t->attrs;
    if (t->k != VType::K::Entity) fail(e, "expected an entity or a record, found " + show(t));
    auto it = shapes_.find(t->entity);
    if (it == shapes_.end()) {
      // A type without a definition gets an empty record: `has` on it is False and any access is
      // an error.
      VTypePtr shape = mk(VType::K::Record);
      if (const EntityTypeDef* def = s_.entity_type(t->entity)) shape = from_schema(def->shape);
      it = shapes_.emplace(t->entity, shape).first;
    }
    return &it->second->attrs;
  }

  const CedarSchema& s_;
  const Env& env_;
  std::map<std::string, VTypePtr> shapes_;
};

// Whether a principal or resource of this type could meet the head. Only types are compared, as
// the ids are known at request time: `resource in` some Owner admits Owner, Repo and Ref.
bool head_admits(const HeadConstraint& h, const std::string& type, const CedarSchema& s) {
  switch (h.op) {
    case HeadConstraint::Op::Any: return true;
    case HeadConstraint::Op::Eq: return h.entity.type == type;
    case HeadConstraint::Op::In: return s.may_be_in(type, h.entity.type);
    case HeadConstraint::Op::Is: return h.entity_type == type;
    case HeadConstraint::Op::IsIn: return h.entity_type == type && s.may_be_in(type, h.entity.type);
  }
  return false;
}

// Unlike the other heads, this one is exact, since the schema lists the actions themselves. For a
// list, membership in one of its entries is enough.
bool action_admits(const ActionConstraint& a, const EntityUid& uid, const CedarSchema& s) {
  if (a.op == ActionConstraint::Op::Any) return true;
  if (a.op == ActionConstraint::Op::Eq) return uid == a.entities.front();
  for (const auto& g : a.entities) {
    if (s.action_in(uid, g)) return true;
  }
  return false;
}

// Names every entity type and action the policy mentions that the schema
// does not declare.
class NameCheck {
 public:
  NameCheck(const CedarSchema& s, std::vector<std::string>& out, const std::string& prefix)
      : s_(s), out_(out), prefix_(prefix) {}

  // The schema declares each action by id, but other entities only by type, so for those an
  // unknown id is no error.
  void uid(const EntityUid& u) {
    if (u.type == s_.action_type()) {
      if (!s_.action(u)) add("unrecognized action " + to_cedar(u));
    } else {
      type(u.type);
    }
  }
  void type(const std::string& t) {
    // The action type is accepted separately, because it may be missing from the declared entity
    // types.
    if (!s_.entity_type(t) && t != s_.action_type()) add("unrecognized entity type `" + t + "`");
  }
  void head(const HeadConstraint& h) {
    if (h.op == HeadConstraint::Op::Eq || h.op == HeadConstraint::Op::In || h.op == HeadConstraint::Op::IsIn) uid(h.entity);
    if (h.op == HeadConstraint::Op::Is || h.op == HeadConstraint::Op::IsIn) type(h.entity_type);
  }
  // Visits the whole tree, so it also finds unknown names in branches that the Checker skips.
  void expr(const Expr& e) {
    if (e.kind == ExprKind::Lit && e.value.is(Value::Kind::Entity)) uid(e.value.as_entity());
    if (e.kind == ExprKind::Is) type(e.name);
    for (const auto& a : e.args) expr(*a);
    for (const auto& [k, v] : e.fields) expr(*v);
  }
  void add(const std::string& m) {
    std::string full = prefix_ + m;
    // A name used several times in a policy is reported once. The prefix holds the policy id, so
    // another policy with the same mistake still gets its own error.
    if (std::find(out_.begin(), out_.end(), full) == out_.end()) out_.push_back(full);
  }

 private:
  const CedarSchema& s_;
  std::vector<std::string>& out_;
  std::string prefix_;
};

}  // namespace

ValidationResult validate(const PolicySet& policies, const CedarSchema& schema) {
  ValidationResult r;
  for (const auto& p : policies.policies) {
    const std::string prefix = "for policy `" + p.id + "`, ";
    NameCheck names(schema, r.errors, prefix);
    names.head(p.principal);
    for (const auto& a : p.action.entities) names.uid(a);
    names.head(p.resource);
    for (const auto& c : p.conditions) names.expr(*c.expr);

    std::vector<Env> envs;
    const std::string at = schema.action_type();
    for (const ActionDef* a : schema.actions()) {
      // Pure groups apply to nothing and give no environment.
      if (!a->applies) continue;
      EntityUid uid{at, a->id};
      if (!action_admits(p.action, uid, schema)) continue;
      for (const auto& pt : a->principal_types) {
        std::string pf = schema.full(pt);
        if (!head_admits(p.principal, pf, schema)) continue;
        for (const auto& rt : a->resource_types) {
          std::string rf = schema.full(rt);
          if (!head_admits(p.resource, rf, schema)) continue;
          // Every admitted pair of principal and resource type counts separately: an action with
          // one principal type and three resource types adds up to three entries.
          envs.push_back(Env{pf, rf, a, uid});
        }
      }
    }
    // Here the loop over environments does not run either, so possible stays false and the policy
    // also gets the warning about being impossible.
    if (envs.empty()) {
      r.warnings.push_back(prefix + "unable to find an applicable action given the policy scope constraints");
    }
    bool possible = false;
    std::vector<std::string> errs;
    for (const Env& env : envs) {
      Checker ck(schema, env);
      try {
        Caps caps;
        // The conditions are joined by and, so one that is known to fail settles this environment,
        // and those after it are not checked.
        bool is_false = false;
        for (const auto& c : p.conditions) {
          Typed t = ck.run(*c.expr, caps);
          if (!t.type->is_bool()) {
            throw TypeFail{"a condition must be a Bool, found " + show(t.type) + " (line " + std::to_string(c.expr->line) +
                           ", column " + std::to_string(c.expr->column) + ")"};
          }
          VType::K k = t.type->k;
          // An `unless` holds when its expression is false, so `unless { true }` counts as a false
          // condition.
          if (!c.when) k = k == VType::K::True ? VType::K::False : k == VType::K::False ? VType::K::True : k;
          if (k == VType::K::False) {
            is_false = true;
            break;
          }
          // A passed `when` proves its caps for the conditions after it. An `unless` passes when
          // its expression is false, so its caps prove nothing.
          if (c.when) caps.insert(t.caps.begin(), t.caps.end());
        }
        if (!is_false) possible = true;
      } catch (const TypeFail& f) {
        // After a type error it is unknown whether the policy could apply, so the warning below is
        // held back and only the error is reported.
        possible = true;
        std::string m = prefix + f.message;
        // The same mistake usually recurs in many environments and is kept once. Messages that
        // name the action, as for optional attributes, still appear once per action.
        if (std::find(errs.begin(), errs.end(), m) == errs.end()) errs.push_back(m);
      }
    }
    r.errors.insert(r.errors.end(), errs.begin(), errs.end());
    // Reached only if each environment ended in a false condition, or if there were none.
    if (!possible) {
      r.warnings.push_back(prefix + "policy is impossible: the policy expression evaluates to false for all valid requests");
    }
  }
  return r;
}

}  // namespace ruletide
