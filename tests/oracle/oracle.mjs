// Answers the cases in the JSON file argv[2] with the reference evaluator and
// prints the answers as JSON: per case the validation outcome, per request
// the decision with its determining and erroring policies, and whether the
// request fits the schema.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const cedar = require("@cedar-policy/cedar-wasm/nodejs");

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const schema = input.schema;
// The requests and the action entities are the same for every case.
for (const r of input.requests) r.entities = r.entities.concat(input.actions);
const out = [];
for (const c of input.cases) {
  const policies = { staticPolicies: c.policies };
  const answer = { requests: [] };
  const parsed = cedar.checkParsePolicySet(policies);
  if (parsed.type !== "success") {
    answer.parse_error = true;
    answer.messages = parsed.errors.map((e) => e.message);
    out.push(answer);
    continue;
  }
  const v = cedar.validate({ validationSettings: { mode: "strict" }, schema, policies });
  if (v.type !== "success") throw new Error("validate failed: " + JSON.stringify(v.errors));
  answer.valid = v.validationErrors.length === 0;
  answer.errors = v.validationErrors.map((e) => e.policyId + ": " + e.error.message);
  answer.warnings = v.validationWarnings.map((e) => e.policyId + ": " + e.error.message);
  for (const r of c.authorize ? input.requests : []) {
    const call = {
      principal: r.principal, action: r.action, resource: r.resource, context: r.context,
      policies, entities: r.entities,
    };
    const a = cedar.isAuthorized(call);
    if (a.type !== "success") throw new Error("isAuthorized failed: " + JSON.stringify(a.errors));
    const checked = c.check_fit ? cedar.isAuthorized({ ...call, schema, validateRequest: true }) : { type: "success" };
    answer.requests.push({
      allow: a.response.decision === "allow",
      reasons: a.response.diagnostics.reason.slice().sort(),
      errors: a.response.diagnostics.errors.map((e) => e.policyId).sort(),
      error_messages: a.response.diagnostics.errors.map((e) => e.error.message),
      fits: checked.type === "success",
      fit_messages: checked.type === "success" ? [] : checked.errors.map((e) => e.message),
    });
  }
  out.push(answer);
}
process.stdout.write(JSON.stringify(out));
