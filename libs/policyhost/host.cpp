#include "policyhost/host.hpp"

#include <algorithm>
#include <fstream>
#include <thread>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "policyhost/revision.hpp"
#include "ruletide/cedar/parser.hpp"

namespace ferrowlight_ruletide {

namespace asio = boost::asio;
using ferrowlight_ghproxy::PolicyVerdict;

namespace {
constexpr std::string_view kTarget = "ferrowlight_ruletide";

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

bool visible(const std::string& v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}
}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    unsigned long long per;
    const char* name;
    int digits;
  } units[] = {{1000000000ULL, "s", 9}, {1000000ULL, "ms", 6}, {1000ULL, "µs", 3}, {1ULL, "ns", 0}};
  for (const auto& u : units) {
    if (ns / u.per == 0 && u.per != 1) continue;
    std::string out = std::to_string(ns / u.per);
    if (u.digits > 0) {
      std::string frac = fmt::format("{:0{}}", ns % u.per, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

ruletide::request component_request(const ferrowlight_ghproxy::PolicyRequest& r) {
  ruletide::request q;
  q.session = r.session;
  q.profiles = r.profiles;
  q.host = r.host;
  q.method = r.method;
  q.path = r.path;
  for (const auto& [name, values] : r.headers) {
    for (const auto& v : values) {
      if (visible(v)) q.headers.emplace_back(name, v);
    }
  }
  q.body = r.body;
  q.body_truncated = r.body_truncated;
  return q;
}

PolicyInstance PolicyHost::instantiate(const WorkerCommand& worker) {
  try {
    return PolicyInstance(worker);
  } catch (const base::Error& e) {
    throw e.context("instantiating the policy component");
  }
}

std::vector<std::string> PolicyHost::load_policy(PolicyInstance& instance, const std::string& policy) {
  ruletide::load_result r = instance.load(policy, kCallDeadline);
  if (auto* err = std::get_if<ruletide::load_err>(&r)) throw base::Error("policy rejected by the component: " + err->reason);
  return std::get<ruletide::load_ok>(r).warnings;
}

PolicyHost::Built PolicyHost::builtin(std::string policy, WorkerCommand worker) {
  const auto start = std::chrono::steady_clock::now();
  auto s = std::make_shared<State>();
  s->worker = std::move(worker);
  PolicyInstance inst = instantiate(s->worker);
  std::vector<std::string> warnings = load_policy(inst, policy);
  try {
    s->description = inst.describe(kCallDeadline);
  } catch (const base::Error& e) {
    s->description = "(describe failed: " + e.one_line() + ")";
    // The worker died with the call; the next one needs a live one.
    inst = instantiate(s->worker);
    load_policy(inst, policy);
  }
  base::log::info(kTarget, "policy component {} ready in {}: {}", "built-in component",
                  format_duration(std::chrono::steady_clock::now() - start), s->description);
  ruletide::OperationTable none;
  s->body_routes = std::make_unique<ruletide::RouteMap>(none);
  s->max_workers = std::max(1u, std::thread::hardware_concurrency());
  // One blocking thread per worker: decisions wait for a worker, not for a
  // thread; the spare one keeps a slow worker start from holding the rest.
  s->pool = std::make_unique<asio::thread_pool>(s->max_workers + 1);
  s->policy = std::move(policy);
  auto slot = std::make_unique<Slot>();
  slot->instance.emplace(std::move(inst));
  s->idle.push_back(slot.get());
  s->slots.push_back(std::move(slot));
  s->grower = std::thread([raw = s.get()] { grow_loop(*raw); });
  s->load_time = std::chrono::steady_clock::now() - start;
  return Built{std::shared_ptr<PolicyHost>(new PolicyHost(std::move(s))), std::move(warnings)};
}

PolicyHost::Built PolicyHost::from_file(const std::filesystem::path& path, std::string) {
  throw base::Error("this build cannot load WebAssembly components").context("loading policy component " + path.string());
}

pid_t PolicyHost::worker_pid() const {
  std::lock_guard g(state_->lock);
  if (state_->slots.empty() || !state_->slots.front()->instance) return -1;
  return state_->slots.front()->instance->pid();
}

void PolicyHost::recover(Slot& slot, const std::string& failure) {
  base::log::warn(kTarget, "policy component failed: {}; re-instantiating", failure);
  try {
    PolicyInstance fresh = instantiate(state_->worker);
    load_policy(fresh, state_->policy);
    slot.instance.emplace(std::move(fresh));
  } catch (const base::Error& e) {
    base::log::warn(kTarget, "policy component could not be re-instantiated: {}", e.one_line());
  }
}

PolicyHost::State::~State() {
  {
    std::lock_guard g(lock);
    stopping = true;
  }
  grow.notify_all();
  if (grower.joinable()) grower.join();
}

void PolicyHost::grow_loop(State& s) {
  std::unique_lock g(s.lock);
  for (;;) {
    s.grow.wait(g, [&] { return s.stopping || s.starting > 0; });
    if (s.stopping) return;
    g.unlock();
    auto slot = std::make_unique<Slot>();
    try {
      PolicyInstance inst = instantiate(s.worker);
      load_policy(inst, s.policy);
      slot->instance.emplace(std::move(inst));
    } catch (const base::Error& e) {
      base::log::warn(kTarget, "policy component could not be re-instantiated: {}", e.one_line());
    }
    g.lock();
    --s.starting;
    if (slot->instance) {
      s.idle.push_back(slot.get());
      s.slots.push_back(std::move(slot));
    } else {
      // No more workers than there are now.
      s.max_workers = std::max<std::size_t>(1, s.slots.size());
    }
    s.slot_free.notify_all();
  }
}

// An idle worker, else the first one free: a new one is started meanwhile
// while the pool is below its size.
PolicyHost::Slot& PolicyHost::acquire() {
  State& s = *state_;
  std::unique_lock g(s.lock);
  for (;;) {
    if (!s.idle.empty()) {
      Slot* slot = s.idle.back();
      s.idle.pop_back();
      g.unlock();
      // A worker that died while idle is replaced before it gets the call.
      if (slot->instance) {
        if (auto why = slot->instance->ended()) recover(*slot, *why);
      }
      return *slot;
    }
    if (s.slots.size() + s.starting < s.max_workers) {
      ++s.starting;
      s.grow.notify_one();
    }
    s.slot_free.wait(g);
  }
}

void PolicyHost::release(Slot& slot) {
  {
    std::lock_guard g(state_->lock);
    state_->idle.push_back(&slot);
  }
  state_->slot_free.notify_one();
}

bool PolicyHost::needs_body(const std::string& host, const std::string& method, const std::string& path) {
  // Answered from the host's copy of the body routes: a proxy worker never
  // waits here for a decision in progress.
  return ruletide::needs_body(*state_->body_routes, host, method, path);
}

PolicyVerdict PolicyHost::decide_blocking(const ruletide::request& req) {
  // Query values (signatures, tokens) never reach the log.
  const std::string what = fmt::format("{} https://{}{}", req.method, req.host, ferrowlight_ghproxy::redact_query(req.path));
  ruletide::decision d;
  {
    Slot& slot = acquire();
    struct GiveBack {
      PolicyHost& h;
      Slot& slot;
      ~GiveBack() { h.release(slot); }
    } give_back{*this, slot};
    try {
      if (!slot.instance) throw base::Error("the policy worker is no longer running");
      d = slot.instance->decide(req, kCallDeadline);
    } catch (const base::Error& e) {
      recover(slot, e.one_line());
      return PolicyVerdict::refused("policy module failed: " + e.one_line());
    }
  }
  switch (ruletide::case_of(d)) {
    case ruletide::decision_case::allow:
      base::log::debug(kTarget, "session {}: {} allowed: {}", req.session, what, join(std::get<ruletide::allow>(d).queries));
      return PolicyVerdict::allowed();
    case ruletide::decision_case::deny: {
      const auto& why = std::get<ruletide::deny>(d).why;
      if (why.reasons.empty()) return PolicyVerdict::refused(why.query + " is not permitted");
      return PolicyVerdict::refused(why.query + " is not permitted (" + join(why.reasons) + ")");
    }
    case ruletide::decision_case::needs_body:
      return PolicyVerdict::refused("the policy needs the request body, which the proxy did not supply");
    case ruletide::decision_case::invalid:
      return PolicyVerdict::refused("request could not be mapped: " + std::get<ruletide::invalid>(d).reason);
  }
  return PolicyVerdict::refused("request could not be mapped: unknown decision");
}

asio::awaitable<PolicyVerdict> PolicyHost::decide(const ferrowlight_ghproxy::PolicyRequest& request) {
  // Everything is copied before the first suspension: the proxy may drop
  // the request while the decision runs.
  ruletide::request req = component_request(request);
  auto state = state_;
  auto task = [state, req = std::move(req)]() -> asio::awaitable<PolicyVerdict> {
    PolicyHost h(state);
    co_return h.decide_blocking(req);
  };
  try {
    co_return co_await asio::co_spawn(*state->pool, std::move(task), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return PolicyVerdict::refused(std::string("policy task failed: ") + e.what());
  }
}

std::shared_ptr<PolicyHost> load_github_policy(const std::filesystem::path& policy_path,
                                               const std::optional<std::filesystem::path>& module_path,
                                               WorkerCommand worker) {
  const std::string shown = policy_path.string();
  std::string text;
  {
    std::ifstream f(policy_path, std::ios::binary);
    if (!f) throw base::os_error("opening " + shown).context("reading the GitHub policy " + shown);
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) throw base::os_error("reading " + shown).context("reading the GitHub policy " + shown);
    text = ss.str();
  }
  try {
    (void)ruletide::decode_utf8(text);
  } catch (const ruletide::CedarError&) {
    throw base::Error("stream did not contain valid UTF-8").context("reading the GitHub policy " + shown);
  }
  std::string name = module_path ? module_path->string() : "the built-in component (ruletide " + std::string(kComponentRevision) + ")";
  PolicyHost::Built built;
  try {
    built = module_path ? PolicyHost::from_file(*module_path, std::move(text)) : PolicyHost::builtin(std::move(text), std::move(worker));
  } catch (const base::Error& e) {
    throw e.context("loading the GitHub policy " + shown + " with " + name);
  }
  for (const auto& w : built.warnings) base::log::warn("zezozuzizovu::github", "github policy {}: {}", shown, w);
  base::log::info("zezozuzizovu::github", "github policy {} loaded with {} in {} ({})", shown, name,
                  format_duration(built.host->load_time()), built.host->description());
  return built.host;
}

}  // namespace ferrowlight_ruletide
