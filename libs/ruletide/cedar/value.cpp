/*
 * Builds, orders and prints the policy language's values. The set factory puts members into a
 * canonical order using the three-way comparison defined here, which in turn compares two sets
 * member by member, so equality of sets relies on that sorting and removal of repeats. Equality is
 * derived from the same comparison, and printing recurses through members into a bracketed or
 * braced list.
 */
#include "ruletide/cedar/value.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace ruletide {

std::string to_cedar(const EntityUid& uid) { return uid.type + "::" + base::quoted_literal(uid.id); }

Value Value::set(ValueSet members) {
  // Sorting first brings equal members together, which unique needs: {2, 1, 2} becomes {1, 2, 2}
  // and then {1, 2}.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return Value(Storage(std::make_shared<const ValueSet>(std::move(members))));
}

Value Value::record(ValueRecord attrs) {
  return Value(Storage(std::make_shared<const ValueRecord>(std::move(attrs))));
}

bool Value::operator==(const Value& other) const { return (*this <=> other) == 0; }

std::strong_ordering Value::operator<=>(const Value& other) const {
  // Different kinds rank by their position in the variant, so a set may mix kinds and still sort.
  // Past this line the accessors can read both sides as the same kind.
  if (v_.index() != other.v_.index()) return v_.index() <=> other.v_.index();
  switch (kind()) {
    case Kind::Bool: return as_bool() <=> other.as_bool();
    case Kind::Long: return as_long() <=> other.as_long();
    case Kind::String: return as_string().compare(other.as_string()) <=> 0;
    case Kind::Entity: return as_entity() <=> other.as_entity();
    case Kind::Set: {
      const auto& a = as_set();
      const auto& b = other.as_set();
      return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }
    case Kind::Record: {
      // Attributes compare in key order, name before value: {a: 1} sorts before {a: 2}, and both
      // before {b: 0}.
      const auto& a = as_record();
      const auto& b = other.as_record();
      return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }
  }
  return std::strong_ordering::equal;
}

std::string Value::to_cedar() const {
  switch (kind()) {
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::Long: return std::to_string(as_long());
    case Kind::String: return base::quoted_literal(as_string());
    case Kind::Entity: return ruletide::to_cedar(as_entity());
    case Kind::Set: {
      std::string out = "[";
      for (const auto& m : as_set()) out += (out.size() > 1 ? ", " : "") + m.to_cedar();
      return out + "]";
    }
    case Kind::Record: {
      std::string out = "{";
      for (const auto& [k, v] : as_record()) out += (out.size() > 1 ? ", " : "") + base::quoted_literal(k) + ": " + v.to_cedar();
      return out + "}";
    }
  }
  return "";
}

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Long: return "long";
    case Value::Kind::String: return "string";
    case Value::Kind::Entity: return "entity";
    case Value::Kind::Set: return "set";
    case Value::Kind::Record: return "record";
  }
  return "?";
}

}  // namespace ruletide
