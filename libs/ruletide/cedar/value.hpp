// Values of the policy language: booleans, 64-bit integers, strings,
// entity references, sets and records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ruletide {

// What the engine reports about bad input: a policy that does not parse, a
// schema that is not well formed, an evaluation that fails.
class CedarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EntityUid {
  std::string type;  // full path, as in GitHub::Repo
  std::string id;

  auto operator<=>(const EntityUid&) const = default;
  bool operator==(const EntityUid&) const = default;
};

// The form a policy would write: GitHub::Repo::"o/r" with the id escaped.
std::string to_cedar(const EntityUid& uid);

class Value;
using ValueSet = std::vector<Value>;  // sorted, without repeats
using ValueRecord = std::map<std::string, Value>;

class Value {
 public:
  enum class Kind { Bool, Long, String, Entity, Set, Record };

  Value() : v_(false) {}
  static Value boolean(bool b) { return Value(Storage(b)); }
  static Value integer(std::int64_t n) { return Value(Storage(n)); }
  static Value string(std::string s) { return Value(Storage(std::move(s))); }
  static Value entity(EntityUid uid) { return Value(Storage(std::move(uid))); }
  // Sorts and removes repeats: sets compare by their members only.
  static Value set(ValueSet members);
  static Value record(ValueRecord attrs);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_long() const { return std::get<std::int64_t>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const EntityUid& as_entity() const { return std::get<EntityUid>(v_); }
  const ValueSet& as_set() const { return *std::get<SetPtr>(v_); }
  const ValueRecord& as_record() const { return *std::get<RecordPtr>(v_); }

  bool operator==(const Value& other) const;
  std::strong_ordering operator<=>(const Value& other) const;

  // The value in the policy language's own notation, for messages.
  std::string to_cedar() const;

 private:
  using SetPtr = std::shared_ptr<const ValueSet>;
  using RecordPtr = std::shared_ptr<const ValueRecord>;
  using Storage = std::variant<bool, std::int64_t, std::string, EntityUid, SetPtr, RecordPtr>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

const char* kind_name(Value::Kind k);

}  // namespace ruletide
