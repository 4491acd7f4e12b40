#include "ruletide/policy.hpp"

namespace ruletide {

// Out of line so the vtable has one home.
policy_component::~policy_component() = default;

}  // namespace ruletide
