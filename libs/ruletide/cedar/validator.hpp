// Strict validation of policies against a schema: every policy is typed
// once per request environment its scope admits.
#pragma once

#include <string>
#include <vector>

#include "ruletide/cedar/ast.hpp"
#include "ruletide/cedar/schema.hpp"

namespace ruletide {

struct ValidationResult {
  std::vector<std::string> errors;    // in policy order, then as found
  std::vector<std::string> warnings;  // such as a policy that can never apply
  bool ok() const { return errors.empty(); }
};

ValidationResult validate(const PolicySet& policies, const CedarSchema& schema);

}  // namespace ruletide
