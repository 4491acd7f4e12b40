#pragma once
// What the policy host and the policy component exchange: one intercepted
// request in, one decision out, and the four calls of the component. Field and
// case order is part of the contract: the host binds by position.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ruletide {

// The question about one intercepted HTTP request.
struct request {
  std::string session;                                       // "s" + the session id
  std::vector<std::string> profiles;                         // in the order given at session creation
  std::string host;                                          // lower case, no port
  std::string method;                                        // as sent
  std::string path;                                          // with its query; "/" when the target has none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case, one pair per value
  std::optional<std::string> body;                           // raw bytes as far as read; none when not read
  bool body_truncated = false;                               // body holds only the first part
};

// The payload of a refusal.
struct denial {
  std::string query;                 // "{action} on {resource}"
  std::vector<std::string> reasons;  // policy ids, then "error: ..." texts; or one "request: ..."
};

// The cases of a decision, in their contract order (index 0 to 3).
struct allow {
  std::vector<std::string> queries;  // one description per query, in evaluation order
};
struct deny {
  denial why;
};
struct needs_body {};
struct invalid {
  std::string reason;
};

using decision = std::variant<allow, deny, needs_body, invalid>;

enum class decision_case : std::size_t { allow = 0, deny = 1, needs_body = 2, invalid = 3 };

inline decision_case case_of(const decision& d) { return static_cast<decision_case>(d.index()); }

// load's result<list<string>, string>: ok carries the validator's warnings,
// err the reason the policy was refused.
struct load_ok {
  std::vector<std::string> warnings;
};
struct load_err {
  std::string reason;
};
using load_result = std::variant<load_ok, load_err>;

// The component's four calls, in the order it defines them. Calls arrive one
// at a time; an instance keeps its policy, schema and tables between calls.
class policy_component {
 public:
  virtual ~policy_component();
  virtual load_result load(std::string_view policy) = 0;
  virtual bool needs_body(std::string_view host, std::string_view method, std::string_view path) = 0;
  virtual decision decide(const request& req) = 0;
  virtual std::string describe() = 0;
};

}  // namespace ruletide
