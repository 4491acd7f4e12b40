/*
 * Turns policy text into a validated policy set and decides requests under it. Loading parses and
 * then validates, and only a set that passes both replaces the one in force. Deciding decodes the
 * body, maps the request to a list of queries, and evaluates them in order against entities built
 * afresh for each, stopping at the first denial. One budget is shared by the decoding, the mapping
 * and the loop over queries. A request made before a successful load is answered as invalid.
 */
#include "ruletide/engine.hpp"

#include "ruletide/body.hpp"
#include "ruletide/cedar/eval.hpp"
#include "ruletide/cedar/parser.hpp"
#include "ruletide/cedar/validator.hpp"
#include "ruletide/schema.hpp"

namespace ruletide {

namespace {

EntityUid gh(std::string_view type, std::string id) { return EntityUid{"GitHub::" + std::string(type), std::move(id)}; }

Value context_record(const PolicyQuery& q) {
  ValueRecord r{{"method", Value::string(q.context.method)},
                {"host", Value::string(q.context.host)},
                {"path", Value::string(q.context.path)}};
  // An absent query string leaves the attribute out instead of storing an empty one, so a policy
  // has to test `context has query` before reading it.
  if (q.context.query) r["query"] = Value::string(*q.context.query);
  if (q.kind == ContextKind::PushContext) {
    r["old"] = Value::string(q.old_id);
    r["new"] = Value::string(q.new_id);
  }
  // Whatever the query carries goes in, so that a context its action does
  // not declare is refused by the request check rather than dropped.
  if (q.operation) r["operation"] = Value::string(*q.operation);
  return Value::record(std::move(r));
}

// The principal with its profiles, the resource with its ancestors.
void add_entities(Entities& es, const request& req, const ResourceRef& res) {
  std::vector<EntityUid> profiles;
  for (const auto& p : req.profiles) {
    profiles.push_back(gh("Profile", p));
    es.add(gh("Profile", p), {}, {});
  }
  es.add(gh("Session", req.session), {}, std::move(profiles));
  const EntityUid site = gh("Site", std::string(site_id));
  es.add(site, {}, {});
  auto owner = [&](const std::string& login) {
    es.add(gh("Owner", login), {{"login", Value::string(login)}}, {site});
    return gh("Owner", login);
  };
  // Adds the owner along with the repository and returns the uid for use as a parent: a Ref on o/r
  // ends up under Repo o/r, Owner o and the Site.
  auto repo = [&](const std::string& o, const std::string& n) {
    EntityUid parent = owner(o);
    std::string full = o + "/" + n;
    es.add(gh("Repo", full), {{"owner", Value::string(o)}, {"name", Value::string(n)}, {"full_name", Value::string(full)}},
           {parent});
    return gh("Repo", full);
  };
  if (const auto* r = std::get_if<Ref>(&res)) {
    EntityUid parent = repo(r->owner, r->name);
    es.add(gh("Ref", entity_id(res)), {{"name", Value::string(r->ref)}}, {parent});
  } else if (const auto* r = std::get_if<Repo>(&res)) {
    repo(r->owner, r->name);
  } else if (const auto* o = std::get_if<Owner>(&res)) {
    owner(o->login);
  }
  // Runs after the last add, since ancestry is tested across levels, as with a Ref that is in an
  // Owner only by way of its Repo.
  es.close();
}

}  // namespace

load_result Component::load(std::string_view policy) {
  PolicySet set;
  try {
    set = parse_policies(policy);
  } catch (const CedarError& e) {
    return load_err{std::string("Cedar policy: ") + e.what()};
  }
  ValidationResult v = validate(set, generated_schema());
  if (!v.ok()) {
    std::string text = "policy does not validate against the GitHub schema:\n";
    for (std::size_t i = 0; i < v.errors.size(); ++i) text += (i ? "\n" : "") + v.errors[i];
    return load_err{std::move(text)};
  }
  policies_ = std::move(set);
  return load_ok{std::move(v.warnings)};
}

bool Component::needs_body(std::string_view host, std::string_view method, std::string_view path) {
  return ruletide::needs_body(host, method, path);
}

std::optional<denial> Component::decide_query(const request& req, const PolicyQuery& q) const {
  const CedarSchema& schema = generated_schema();
  AuthRequest ar{gh("Session", req.session), EntityUid{schema.action_type(), q.action},
                 gh(entity_type(q.resource), entity_id(q.resource)), context_record(q)};
  // Checked before evaluation, so that a query the schema does not admit is denied even under a
  // policy that permits everything.
  if (auto why = schema.check_request(ar)) return denial{describe_query(q), {"request: " + *why}};
  Entities es(&schema.action_entities());
  add_entities(es, req, q.resource);
  AuthResponse r = authorize(*policies_, ar, es);
  if (r.allow) return std::nullopt;
  denial d{describe_query(q), std::move(r.reasons)};
  // Evaluation errors are reported only here, once a permit has been ruled out; they follow the
  // ids of the deciding policies.
  for (const auto& e : r.errors) d.reasons.push_back("error: error while evaluating policy `" + e.policy_id + "`: " + e.message);
  return d;
}

decision Component::decide(const request& req) {
  if (!policies_) return invalid{"no policy loaded"};
  Budget budget;
  // Stays empty when the request came without a body, which the mapping can tell apart from a body
  // of zero bytes and may answer with NeedsBody.
  std::optional<std::string> body;
  if (req.body) {
    auto decoded = decode_body(req.headers, *req.body, budget);
    if (auto* bad = std::get_if<Invalid>(&decoded)) return invalid{bad->text};
    body = std::move(std::get<std::string>(decoded));
  }
  Mapping m = map_request(req, body, budget);
  if (std::holds_alternative<NeedsBody>(m)) return decision(std::in_place_index<2>);  // needs-body
  if (auto* bad = std::get_if<Invalid>(&m)) return invalid{bad->text};
  allow out;
  for (const auto& q : std::get<Queries>(m).list) {
    budget.check();
    if (auto d = decide_query(req, q)) return deny{std::move(*d)};
    out.queries.push_back(describe_query(q));
  }
  return out;
}

std::string Component::describe() {
  const Sources& s = load_table().sources;
  return "ruletide 0.0.1: github/rest-api-description " + s.rest_api_description + " (OpenAPI " + s.openapi_version +
         "), github/docs " + s.docs + " (" + s.permissions_version + ")";
}

}  // namespace ruletide
