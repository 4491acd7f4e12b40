#pragma once
// The Cedar schema policies are written against, generated from the
// operation table: one action per GitHub operation, grouped by category and
// access and by the permissions it needs.
#include "ruletide/cedar/schema.hpp"
#include "ruletide/table.hpp"

namespace ruletide {

// Builds and checks the schema; the table's own faults are errors.
CedarSchema build_schema(const OperationTable& table);

// The schema of the compiled-in table, built on first use and kept.
const CedarSchema& generated_schema();

}  // namespace ruletide
