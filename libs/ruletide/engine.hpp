#pragma once
// The policy component's top level: loading a policy against the generated
// schema, deciding requests under it, and naming the component.
#include <optional>
#include <string>
#include <string_view>

#include "ruletide/cedar/ast.hpp"
#include "ruletide/map.hpp"
#include "ruletide/policy.hpp"

namespace ruletide {

class Component final : public policy_component {
 public:
  load_result load(std::string_view policy) override;
  bool needs_body(std::string_view host, std::string_view method, std::string_view path) override;
  decision decide(const request& req) override;
  std::string describe() override;

  // One query decided under the policy in force (which must be loaded):
  // none when it is permitted, else the denial.
  std::optional<denial> decide_query(const request& req, const PolicyQuery& q) const;

 private:
  std::optional<PolicySet> policies_;
};

}  // namespace ruletide
