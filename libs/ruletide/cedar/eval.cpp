/*
 * Decides requests by walking policy syntax trees against a request and a store of entities. The
 * store is filled with add, then close turns parent links into full ancestor sets, so add every
 * entity and call close before authorizing. authorize tries each policy through satisfied, which
 * tests the scope first and then runs the conditions. Type errors, overflow and missing attributes
 * are thrown as CedarError and recorded against the policy that caused them. One matching forbid
 * outweighs every permit.
 */
#include "ruletide/cedar/eval.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "ruletide/cedar/parser.hpp"

namespace ruletide {

// Adding the same uid again replaces both its attributes and its parents. Ancestors stay empty
// until close.
void Entities::add(EntityUid uid, ValueRecord attrs, std::vector<EntityUid> parents) {
  Entity e;
  e.uid = uid;
  e.attrs = std::move(attrs);
  parents_[uid].parents = std::move(parents);
  map_[uid] = std::move(e);
}

// Walks upward from each entity with a work list. If A has parent B and B has parent C, the list
// for A starts as B, then B is recorded and C queued, which gives the ancestors B and C.
void Entities::close() {
  for (auto& [uid, e] : map_) {
    std::vector<EntityUid> todo = parents_[uid].parents;
    while (!todo.empty()) {
      EntityUid p = std::move(todo.back());
      todo.pop_back();
      // A parent already recorded is not expanded again, so shared parents cost one visit and a
      // cycle still ends.
      if (!e.ancestors.insert(p).second) continue;
      if (auto it = parents_.find(p); it != parents_.end()) {
        todo.insert(todo.end(), it->second.parents.begin(), it->second.parents.end());
      } else if (base_) {
        // A parent known only to the base brings its finished ancestor set with it, so the base
        // must have been closed earlier. A parent found in neither place still counts as an
        // ancestor.
        if (const Entity* b = base_->find(p)) e.ancestors.insert(b->ancestors.begin(), b->ancestors.end());
      }
    }
  }
  parents_.clear();
}

// An entity here hides one with the same uid in the base. Their attributes are not merged.
const Entity* Entities::find(const EntityUid& uid) const {
  if (auto it = map_.find(uid); it != map_.end()) return &it->second;
  return base_ ? base_->find(uid) : nullptr;
}

// Matches without recursion, remembering only the latest wildcard. For the pattern *ab on "aab",
// the first a matches, the second fails against b, so the wildcard takes one character and the
// match restarts at the second a and succeeds.
bool like_match(const std::u32string& s, const std::vector<PatternElem>& p) {
  std::size_t si = 0, pi = 0, star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && !p[pi].wildcard && p[pi].ch == s[si]) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi].wildcard) {
      // The wildcard first stands for nothing. star and mark record where to return if that fails.
      star = pi++;
      mark = si;
    } else if (star != std::string::npos) {
      // Lets the wildcard take one more character. Earlier wildcards need no retry, since a later
      // one can absorb whatever they would have taken.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].wildcard) ++pi;
  // The text is used up, and only wildcards can match nothing. A literal still left, as in ab*c on
  // "ab", is a mismatch.
  return pi == p.size();
}

namespace {

[[noreturn]] void type_error(Value::Kind want, const Value& got) {
  throw CedarError(std::string("type error: expected ") + kind_name(want) + ", got " + kind_name(got.kind()) +
                   " (" + got.to_cedar() + ")");
}

class Eval {
 public:
  // Only references are kept, so the request and the entities must outlive this object.
  Eval(const AuthRequest& r, const Entities& es) : req_(r), es_(es) {}

  // Evaluates recursively, so stack use follows the depth of the tree. Operands that are needed
  // run left to right, and the first error ends the evaluation.
  Value run(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Lit: return e.value;
      case ExprKind::Variable:
        switch (e.var) {
          case Var::Principal: return Value::entity(req_.principal);
          case Var::Action: return Value::entity(req_.action);
          case Var::Resource: return Value::entity(req_.resource);
          case Var::Context: return req_.context;
        }
        break;
      case ExprKind::Not: return Value::boolean(!boolean(*e.args[0]));
      case ExprKind::Neg: {
        std::int64_t v = integer(*e.args[0]);
        std::int64_t r;
        // Only the smallest 64-bit value overflows here, because 9223372036854775808 has no place
        // in the positive range.
        if (__builtin_sub_overflow(std::int64_t{0}, v, &r)) {
          throw CedarError("integer overflow while attempting to negate " + std::to_string(v));
        }
        return Value::integer(r);
      }
      case ExprKind::And:
        // The right side is skipped when the left is false, so an error there stays hidden.
        // Policies depend on this for guards such as a `has` test before the attribute is read.
        if (!boolean(*e.args[0])) return Value::boolean(false);
        return Value::boolean(boolean(*e.args[1]));
      case ExprKind::Or:
        if (boolean(*e.args[0])) return Value::boolean(true);
        return Value::boolean(boolean(*e.args[1]));
      // Only the chosen branch runs, and it may yield a value of any kind.
      case ExprKind::If: return boolean(*e.args[0]) ? run(*e.args[1]) : run(*e.args[2]);
      // Unlike the ordering operators below, equality demands no particular kind on either side.
      case ExprKind::Eq: return Value::boolean(run(*e.args[0]) == run(*e.args[1]));
      case ExprKind::Ne: return Value::boolean(!(run(*e.args[0]) == run(*e.args[1])));
      case ExprKind::Lt:
      case ExprKind::Le:
      case ExprKind::Gt:
      case ExprKind::Ge: {
        std::int64_t a = integer(*e.args[0]);
        std::int64_t b = integer(*e.args[1]);
        bool r = e.kind == ExprKind::Lt ? a < b : e.kind == ExprKind::Le ? a <= b : e.kind == ExprKind::Gt ? a > b : a >= b;
        return Value::boolean(r);
      }
      case ExprKind::Add:
      case ExprKind::Sub:
      case ExprKind::Mul: {
        std::int64_t a = integer(*e.args[0]);
        std::int64_t b = integer(*e.args[1]);
        std::int64_t r;
        // The builtins report overflow, which plain signed arithmetic would leave undefined.
        // Adding 1 to 9223372036854775807 thus becomes an error and not a wrapped number.
        bool over = e.kind == ExprKind::Add   ? __builtin_add_overflow(a, b, &r)
                    : e.kind == ExprKind::Sub ? __builtin_sub_overflow(a, b, &r)
                                              : __builtin_mul_overflow(a, b, &r);
        if (over) {
          const char* verb = e.kind == ExprKind::Add ? "add" : e.kind == ExprKind::Sub ? "subtract" : "multiply";
          throw CedarError(std::string("integer overflow while attempting to ") + verb + " " + std::to_string(a) +
                           " and " + std::to_string(b));
        }
        return Value::integer(r);
      }
      case ExprKind::In: {
        Value l = run(*e.args[0]);
        if (!l.is(Value::Kind::Entity)) type_error(Value::Kind::Entity, l);
        Value r = run(*e.args[1]);
        if (r.is(Value::Kind::Entity)) return Value::boolean(in(l.as_entity(), r.as_entity()));
        if (!r.is(Value::Kind::Set)) throw CedarError("type error: `in` needs an entity or a set of entities on its right, got " + std::string(kind_name(r.kind())));
        bool found = false;
        // The loop goes on after a match, so a member that is not an entity is an error wherever
        // it stands in the set.
        for (const auto& m : r.as_set()) {
          if (!m.is(Value::Kind::Entity)) type_error(Value::Kind::Entity, m);
          if (!found && in(l.as_entity(), m.as_entity())) found = true;
        }
        return Value::boolean(found);
      }
      case ExprKind::Has: {
        Value l = run(*e.args[0]);
        if (l.is(Value::Kind::Record)) return Value::boolean(l.as_record().count(e.name) != 0);
        if (!l.is(Value::Kind::Entity)) throw CedarError(std::string("type error: `has` needs an entity or a record, got ") + kind_name(l.kind()));
        const Entity* ent = es_.find(l.as_entity());
        // An entity missing from the store simply lacks the attribute here, while GetAttr throws
        // for it.
        return Value::boolean(ent && ent->attrs.count(e.name) != 0);
      }
      case ExprKind::GetAttr: {
        Value l = run(*e.args[0]);
        if (l.is(Value::Kind::Record)) {
          const auto& rec = l.as_record();
          auto it = rec.find(e.name);
          if (it == rec.end()) throw CedarError("record does not have the attribute " + base::quoted_literal(e.name));
          return it->second;
        }
        if (!l.is(Value::Kind::Entity)) throw CedarError(std::string("type error: attribute access needs an entity or a record, got ") + kind_name(l.kind()));
        const Entity* ent = es_.find(l.as_entity());
        if (!ent) throw CedarError("entity " + to_cedar(l.as_entity()) + " does not exist");
        auto it = ent->attrs.find(e.name);
        if (it == ent->attrs.end()) throw CedarError(to_cedar(l.as_entity()) + " does not have the attribute " + base::quoted_literal(e.name));
        return it->second;
      }
      case ExprKind::Like: {
        Value l = run(*e.args[0]);
        if (!l.is(Value::Kind::String)) type_error(Value::Kind::String, l);
        // Decoded to code points, so a pattern element is compared with a whole character and not
        // with one byte of it.
        return Value::boolean(like_match(decode_utf8(l.as_string()), e.pattern));
      }
      case ExprKind::Is: {
        Value l = run(*e.args[0]);
        if (!l.is(Value::Kind::Entity)) type_error(Value::Kind::Entity, l);
        // The type is tested first. On a mismatch the `in` part is not evaluated and cannot raise
        // an error.
        if (l.as_entity().type != e.name) return Value::boolean(false);
        if (e.args.size() < 2) return Value::boolean(true);
        Value r = run(*e.args[1]);
        if (r.is(Value::Kind::Entity)) return Value::boolean(in(l.as_entity(), r.as_entity()));
        if (!r.is(Value::Kind::Set)) type_error(Value::Kind::Entity, r);
        bool found = false;
        for (const auto& m : r.as_set()) {
          if (!m.is(Value::Kind::Entity)) type_error(Value::Kind::Entity, m);
          found = found || in(l.as_entity(), m.as_entity());
        }
        return Value::boolean(found);
      }
      case ExprKind::Contains: {
        Value l = run(*e.args[0]);
        if (!l.is(Value::Kind::Set)) type_error(Value::Kind::Set, l);
        Value x = run(*e.args[1]);
        const auto& s = l.as_set();
        // Binary search needs the set sorted by the ordering of Value.
        return Value::boolean(std::binary_search(s.begin(), s.end(), x));
      }
      case ExprKind::ContainsAll:
      case ExprKind::ContainsAny: {
        Value l = run(*e.args[0]);
        if (!l.is(Value::Kind::Set)) type_error(Value::Kind::Set, l);
        Value r = run(*e.args[1]);
        if (!r.is(Value::Kind::Set)) type_error(Value::Kind::Set, r);
        const auto& s = l.as_set();
        // These starting values settle an empty right side: containsAll is true and containsAny is
        // false.
        bool all = true, any = false;
        for (const auto& m : r.as_set()) {
          bool has = std::binary_search(s.begin(), s.end(), m);
          all = all && has;
          any = any || has;
        }
        return Value::boolean(e.kind == ExprKind::ContainsAll ? all : any);
      }
      case ExprKind::IsEmpty: {
        Value l = run(*e.args[0]);
        if (!l.is(Value::Kind::Set)) type_error(Value::Kind::Set, l);
        return Value::boolean(l.as_set().empty());
      }
      case ExprKind::SetLit: {
        ValueSet members;
        members.reserve(e.args.size());
        for (const auto& a : e.args) members.push_back(run(*a));
        // Members are handed over as written. The sorted order that the contains cases need is not
        // made here.
        return Value::set(std::move(members));
      }
      case ExprKind::RecordLit: {
        ValueRecord rec;
        for (const auto& [k, v] : e.fields) rec[k] = run(*v);
        return Value::record(std::move(rec));
      }
    }
    // Reached only for a kind or variable outside the enumerations.
    throw CedarError("unknown expression");
  }

  // An entity is in itself even when the store does not know it. Otherwise one lookup is enough,
  // since close has already collected indirect ancestors.
  bool in(const EntityUid& a, const EntityUid& b) const {
    if (a == b) return true;
    const Entity* ent = es_.find(a);
    return ent && ent->ancestors.count(b) != 0;
  }

  // Type and equality tests use the uid alone, so they work for entities that are not in the
  // store.
  bool head(const HeadConstraint& h, const EntityUid& uid) const {
    switch (h.op) {
      case HeadConstraint::Op::Any: return true;
      case HeadConstraint::Op::Eq: return uid == h.entity;
      case HeadConstraint::Op::In: return in(uid, h.entity);
      case HeadConstraint::Op::Is: return uid.type == h.entity_type;
      case HeadConstraint::Op::IsIn: return uid.type == h.entity_type && in(uid, h.entity);
    }
    return false;
  }

  bool action(const ActionConstraint& a) const {
    switch (a.op) {
      case ActionConstraint::Op::Any: return true;
      // Needs exactly one entity in the list, as front() on an empty vector is undefined.
      case ActionConstraint::Op::Eq: return req_.action == a.entities.front();
      case ActionConstraint::Op::In:
        // One matching entry is enough, and an empty list matches no action.
        for (const auto& g : a.entities) {
          if (in(req_.action, g)) return true;
        }
        return false;
    }
    return false;
  }

 private:
  // Nothing is converted: a number or string used as a condition is an error, not true or false.
  bool boolean(const Expr& e) {
    Value v = run(e);
    if (!v.is(Value::Kind::Bool)) type_error(Value::Kind::Bool, v);
    return v.as_bool();
  }
  std::int64_t integer(const Expr& e) {
    Value v = run(e);
    if (!v.is(Value::Kind::Long)) type_error(Value::Kind::Long, v);
    return v.as_long();
  }

  const AuthRequest& req_;
  const Entities& es_;
};

}  // namespace

Value evaluate(const Expr& e, const AuthRequest& req, const Entities& entities) {
  return Eval(req, entities).run(e);
}

bool satisfied(const Policy& p, const AuthRequest& req, const Entities& entities) {
  Eval ev(req, entities);
  // Conditions of a policy whose scope does not match are not run, so their errors are not
  // reported either.
  if (!ev.head(p.principal, req.principal) || !ev.action(p.action) || !ev.head(p.resource, req.resource)) return false;
  for (const auto& c : p.conditions) {
    Value v = ev.run(*c.expr);
    if (!v.is(Value::Kind::Bool)) type_error(Value::Kind::Bool, v);
    // A `when` must yield true and an `unless` false. The first condition that fails ends the
    // check, so later ones are not evaluated.
    if (v.as_bool() != c.when) return false;
  }
  return true;
}

AuthResponse authorize(const PolicySet& policies, const AuthRequest& req, const Entities& entities) {
  AuthResponse r;
  std::vector<std::string> permits, forbids;
  for (const auto& p : policies.policies) {
    try {
      if (satisfied(p, req, entities)) (p.permit ? permits : forbids).push_back(p.id);
    } catch (const CedarError& e) {
      // A policy that fails counts neither as permit nor as forbid, and the remaining policies are
      // still tried.
      r.errors.push_back(PolicyError{p.id, e.what()});
    }
  }
  // Only the forbids are given as reasons when there are any. If nothing matched, r keeps the
  // values it was constructed with, so the default decision is AuthResponse's own.
  if (!forbids.empty()) {
    r.allow = false;
    r.reasons = std::move(forbids);
  } else if (!permits.empty()) {
    r.allow = true;
    r.reasons = std::move(permits);
  }
  return r;
}

}  // namespace ruletide
