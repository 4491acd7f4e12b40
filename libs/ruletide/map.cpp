/*
 * Turns a request line, and for some routes its decoded body, into the queries that policies
 * answer. Path templates from the operation table and the built-in routes are split into segments,
 * filed under host and method, and sorted so that the first match is the most specific. The
 * parameters captured by that match then give the resource. A request without a match becomes an
 * "unknown" query on the site and not an error, a refused name gives Invalid, and a body route
 * called without a body gives NeedsBody.
 */
#include "ruletide/map.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "ruletide/body.hpp"
#include "ruletide/graphql.hpp"
#include "base/text.hpp"

namespace ruletide {

namespace {

// Joins several lambdas into one callable for std::visit. A ResourceRef alternative without a
// lambda fails to compile, so a new one can't be forgotten in entity_id.
template <class... F>
struct overload : F... {
  using F::operator()...;
};
template <class... F>
overload(F...) -> overload<F...>;

}  // namespace

std::string_view entity_type(const ResourceRef& r) {
  // Indexed by the variant's position, so the names must stay in the order of ResourceRef's
  // alternatives.
  static constexpr std::string_view names[] = {"Site", "Owner", "Repo", "Ref"};
  return names[r.index()];
}

std::string entity_id(const ResourceRef& r) {
  return std::visit(overload{
                        [](const Site&) { return std::string(site_id); },
                        [](const Owner& o) { return o.login; },
                        [](const Repo& p) { return p.owner + "/" + p.name; },
                        [](const Ref& f) { return f.owner + "/" + f.name + "#" + f.ref; },
                    },
                    r);
}

std::string describe_query(const PolicyQuery& q) {
  return fmt::format("{} on {}::\"{}\"", q.action, entity_type(q.resource), entity_id(q.resource));
}

// ---- route map ----------------------------------------------------------------

std::string_view RouteEntry::id() const { return rest ? std::string_view(rest->id) : builtin->id; }
// Relies on the RouteMap constructor setting one of the two pointers; an entry with neither would
// dereference null here.
std::string_view RouteEntry::path_template() const { return rest ? std::string_view(rest->path) : builtin->path; }

// The segments are views into the caller's path and must not outlive it.
std::vector<std::string_view> path_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  // A path of slashes alone ends here with no segments; the loop below would give it one empty
  // segment.
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {

// Braces must enclose a whole segment to make a parameter; "x{y}" stays a literal. For "/a/{m}/b"
// with "m" in multi, the entry gets Literal, MultiParam, Literal, with literals 2 and has_multi
// set.
RouteEntry make_entry(std::string_view path, const std::vector<std::string_view>& multi) {
  RouteEntry e;
  for (auto seg : path_segments(path)) {
    TemplateSegment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.text = std::string(seg.substr(1, seg.size() - 2));
      bool is_multi = std::find(multi.begin(), multi.end(), s.text) != multi.end();
      s.kind = is_multi ? TemplateSegment::Kind::MultiParam : TemplateSegment::Kind::Param;
      e.has_multi = e.has_multi || is_multi;
    } else {
      s.kind = TemplateSegment::Kind::Literal;
      s.text = std::string(seg);
      ++e.literals;
    }
    e.segments.push_back(std::move(s));
  }
  return e;
}

std::string key_of(std::string_view host, std::string_view method) {
  std::string key(host);
  key += ' ';
  key += method;
  return key;
}

}  // namespace

RouteMap::RouteMap(const OperationTable& table) {
  for (const auto& op : table.rest) {
    std::vector<std::string_view> multi(op.multi.begin(), op.multi.end());
    RouteEntry e = make_entry(op.path, multi);
    // The entry points at the table's row and does not copy it, so the table must outlive the map
    // and its rows must not move.
    e.rest = &op;
    by_key_[key_of(op.host, op.method)].push_back(std::move(e));
  }
  const auto& builtins = builtin_routes();
  for (size_t i = 0; i < builtins.size(); ++i) {
    RouteEntry e = make_entry(builtins[i].path, builtins[i].multi);
    e.builtin = &builtins[i];
    e.builtin_index = i;
    by_key_[key_of(host_name(builtins[i].host), builtins[i].method)].push_back(std::move(e));
  }
  for (auto& [_, list] : by_key_)
    std::stable_sort(list.begin(), list.end(), [](const RouteEntry& a, const RouteEntry& b) {
      // More literals rank first, then templates without a multi parameter: "/a/{p}/b" comes
      // before "/a/{m}/b" with a multi m, and both before "/a/{p}/{q}". The stable sort leaves
      // full ties in insertion order, so a table row stays ahead of an equal built-in route.
      if (a.literals != b.literals) return a.literals > b.literals;
      return !a.has_multi && b.has_multi;
    });
}

const std::vector<RouteEntry>* RouteMap::entries(std::string_view host, std::string_view method) const {
  auto it = by_key_.find(key_of(host, method));
  return it == by_key_.end() ? nullptr : &it->second;
}

const RouteMap& route_map() {
  static const RouteMap map(load_table());
  return map;
}

namespace {

std::optional<Params> match_template(const RouteEntry& e, const std::vector<std::string_view>& segs) {
  const size_t n = e.segments.size();
  // This length check is what keeps the segs[p] reads below in bounds. It counts on at most one
  // MultiParam in a template: a second one would take the same surplus again and run past the end.
  if (e.has_multi ? segs.size() < n : segs.size() != n) return std::nullopt;
  const size_t surplus = segs.size() - n;
  Params params;
  size_t p = 0;
  for (const auto& t : e.segments) {
    switch (t.kind) {
      case TemplateSegment::Kind::Literal:
        if (segs[p] != t.text) return std::nullopt;
        ++p;
        break;
      case TemplateSegment::Kind::Param:
        // A plain parameter refuses an empty segment, while a multi parameter keeps it. So "/a//b"
        // fails "/a/{p}/b" but can match "/a/{m}/b" with m empty.
        if (segs[p].empty()) return std::nullopt;
        params[t.text] = std::string(segs[p]);
        ++p;
        break;
      case TemplateSegment::Kind::MultiParam: {
        std::string value;
        // Takes the surplus plus its own segment. For "/a/x//y/b" against "/a/{m}/b" there are 5
        // segments for 3, surplus 2, so "x", "" and "y" join to "x//y" and p moves from 1 to 4.
        for (size_t k = 0; k <= surplus; ++k) {
          if (k) value += '/';
          value += segs[p + k];
        }
        params[t.text] = std::move(value);
        p += surplus + 1;
        break;
      }
    }
  }
  return params;
}

std::string_view path_only(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

// The result points into the map, so the map must outlive it.
std::optional<RouteMatch> match_route(const RouteMap& map, std::string_view host, std::string_view method,
                                      std::string_view path) {
  const auto* list = map.entries(host, method);
  if (!list) return std::nullopt;
  const auto segs = path_segments(path_only(path));
  for (const auto& e : *list)
    if (auto params = match_template(e, segs)) return RouteMatch{&e, std::move(*params)};
  return std::nullopt;
}

bool needs_body(const RouteMap& map, std::string_view host, std::string_view method, std::string_view path) {
  // Map keys are compared exactly, so the host is lower-cased first. The method is not: "post"
  // finds no POST route.
  auto m = match_route(map, base::ascii_lower(host), method, path);
  if (!m || !m->entry->builtin) return false;
  auto kind = m->entry->builtin->kind;
  return kind == RouteKind::ReceivePack || kind == RouteKind::LfsBatch || kind == RouteKind::GraphqlEndpoint;
}

bool needs_body(std::string_view host, std::string_view method, std::string_view path) {
  return needs_body(route_map(), host, method, path);
}

RequestContext request_context(std::string_view host, std::string_view method, std::string_view path) {
  RequestContext c;
  c.method = std::string(method);
  c.host = base::ascii_lower(host);
  size_t q = path.find('?');
  c.path = std::string(path.substr(0, q));
  // A path ending in "?" gives an empty query, which stays distinct from having none.
  if (q != std::string_view::npos) c.query = std::string(path.substr(q + 1));
  return c;
}

std::variant<ResourceRef, Invalid> resource_for(const Params& params) {
  auto get = [&](const char* name) -> const std::string* {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  };
  // Runs before the choice of resource, so an escape in one of these names is refused even when
  // the resource would not use that name.
  for (const char* name : {"owner", "repo", "org", "username"})
    if (const auto* v = get(name); v && v->find('%') != std::string::npos)
      return Invalid{fmt::format("percent escape in the {} name {:?}", name, *v)};
  const auto *owner = get("owner"), *repo = get("repo");
  if (owner && repo) {
    std::string_view name = *repo;
    // Git URLs may end the name in ".git" where API paths don't; dropping it gives both the same
    // id, as "Secret.git" becomes "secret".
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
    return ResourceRef{Repo{base::ascii_lower(*owner), base::ascii_lower(name)}};
  }
  if (const auto* org = get("org")) return ResourceRef{Owner{base::ascii_lower(*org)}};
  if (const auto* user = get("username")) return ResourceRef{Owner{base::ascii_lower(*user)}};
  // An owner without a repo, and no org or username, also ends here.
  return ResourceRef{Site{}};
}

namespace {

PolicyQuery unknown_query(const RequestContext& ctx) { return PolicyQuery{"unknown", Site{}, ContextKind::Context, ctx}; }

// The service named by a git advertisement's query: the first item called
// "service" decides; items without "=" are skipped.
std::optional<std::string_view> advertised_service(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    size_t eq = item.find('=');
    // The value is returned without percent-decoding, as a view into the query. In
    // "a&service=x&service=y", "a" is skipped, "x" is returned and "y" is not reached.
    if (eq != std::string_view::npos && item.substr(0, eq) == "service") return item.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

Mapping map_request(const OperationTable& table, const RouteMap& map, const request& req,
                    const std::optional<std::string>& body, const Budget& budget) {
  const RequestContext ctx = request_context(req.host, req.method, req.path);
  auto m = match_route(map, ctx.host, req.method, req.path);
  if (!m) return Queries{{unknown_query(ctx)}};
  const RouteEntry& e = *m->entry;
  auto single = [&](std::string_view action) -> Mapping {
    auto res = resource_for(m->params);
    if (auto* bad = std::get_if<Invalid>(&res)) return *bad;
    return Queries{{PolicyQuery{std::string(action), std::get<ResourceRef>(res), ContextKind::Context, ctx}}};
  };
  if (e.rest) return single(e.rest->id);
  switch (e.builtin->kind) {
    case RouteKind::Plain: return single(e.builtin->id);
    case RouteKind::GitAdvertisement: {
      // A missing service compares unequal to both names, so it falls through to the unknown query
      // just as an unfamiliar one does.
      auto service = advertised_service(ctx.query);
      if (service == "git-upload-pack") return single("git/upload-pack");
      if (service == "git-receive-pack") return single("git/receive-pack");
      return Queries{{unknown_query(ctx)}};
    }
    case RouteKind::ReceivePack:
      // An empty body still counts as a body; NeedsBody is for one that was not supplied.
      if (!body) return NeedsBody{};
      return map_receive_pack(m->params, ctx, *body);
    case RouteKind::LfsBatch:
      if (!body) return NeedsBody{};
      return map_lfs_batch(m->params, ctx, *body, budget);
    case RouteKind::GraphqlEndpoint:
      if (!body) return NeedsBody{};
      return map_graphql(table.graphql, ctx, *body, budget);
  }
  FL_INVARIANT(false, "every RouteKind is handled above");
}

Mapping map_request(const request& req, const std::optional<std::string>& body, const Budget& budget) {
  return map_request(load_table(), route_map(), req, body, budget);
}

Mapping map_request(const request& req, const Budget& budget) {
  if (!req.body) return map_request(req, std::nullopt, budget);
  // Decoding comes before routing, so a body that can't be decoded gives Invalid even on a route
  // that would not read it.
  auto decoded = decode_body(req.headers, *req.body, budget);
  if (auto* bad = std::get_if<Invalid>(&decoded)) return *bad;
  return map_request(req, std::get<std::string>(decoded), budget);
}

}  // namespace ruletide
