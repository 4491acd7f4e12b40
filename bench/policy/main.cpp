// Decisions per second of the policy component, in process and through the
// host's worker, for a REST GET, a push of three refs and a 10 KB GraphQL
// query under 1, 10 and 100 policies; and the time of the first load.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../worker_cpu.hpp"
#include "policyhost/host.hpp"
#include "ruletide/engine.hpp"

using namespace std::chrono;
using ferrowlight_policyhost::PolicyHost;

namespace {

// Compares deciding in process, through a Component, with deciding through a PolicyHost and its
// worker processes, on the same policies and requests. For n policies the text holds n - 1 forbids
// on separate repositories and one general permit; n = 1 gives the permit alone. main times two
// loads first, then for each policy count loads a fresh component and host and passes every
// request to rate and hosted_rate. None of the requests touches a forbidden repository, so the
// added policies cost time without changing the answer.
std::string policies(int n) {
  std::string text;
  for (int i = 1; i < n; ++i) {
    text += "forbid(principal, action, resource in GitHub::Repo::\"o/secret" + std::to_string(i) +
            "\") unless { principal in GitHub::Profile::\"admin\" };\n";
  }
  return text + "permit(principal, action, resource) when { context.method != \"DELETE\" };\n";
}

// Git's packet framing: four hex digits that count themselves as well as the line. "hi\n" has 3
// bytes and becomes "0007hi\n".
std::string pkt(const std::string& line) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", line.size() + 4);
  return len + line;
}

// The profile is "ci", not "admin", so the unless clause of the forbids never applies; the
// requests pass because their repository is not one of those named.
ruletide::request base(std::string host, std::string method, std::string path) {
  ruletide::request r;
  r.session = "s1";
  r.profiles = {"ci"};
  r.host = std::move(host);
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = {{"user-agent", "bench"}, {"accept", "*/*"}};
  return r;
}

std::vector<std::pair<const char*, ruletide::request>> requests() {
  ruletide::request get = base("api.github.com", "GET", "/repos/o/r");
  ruletide::request push = base("github.com", "POST", "/o/r.git/git-receive-pack");
  std::string body;
  for (int i = 0; i < 3; ++i) {
    std::string line = std::string(40, '0') + " " + std::string(40, '1') + " refs/heads/b" + std::to_string(i);
    // In a push the capabilities follow a NUL on the first line only. The explicit length of 14
    // (the NUL and 13 letters) is needed, as the string would otherwise end at the NUL and be
    // empty.
    if (i == 0) line += std::string("\0report-status", 14);
    body += pkt(line + "\n");
  }
  // "0000" is the flush packet that ends the list of ref updates; no pack data is added after it.
  push.body = body + "0000";
  ruletide::request gql = base("api.github.com", "POST", "/graphql");
  std::string q = "query Q {";
  // Adds fields until the query reaches 10,240 bytes. The aliases r0, r1, ... stay unique, while i
  // % 7 limits the repository names to seven. The quotes carry a backslash in the text itself,
  // because the query is put into a JSON string below.
  for (int i = 0; q.size() < 10 * 1024; ++i) {
    q += " r" + std::to_string(i) + ": repository(owner: \\\"o\\\", name: \\\"r" + std::to_string(i % 7) +
         "\\\") { name issues(first: 5) { nodes { title number } } }";
  }
  q += " }";
  gql.body = "{\"query\": \"" + q + "\"}";
  return {{"REST GET", get}, {"push of 3 refs", push}, {"10 KB GraphQL", gql}};
}

// Divides by the time really taken, since the last call may run past the 700 ms budget.
template <class F>
double rate(F&& decide_once) {
  const auto budget = milliseconds(700);
  int n = 0;
  auto t0 = steady_clock::now();
  while (steady_clock::now() - t0 < budget) {
    decide_once();
    ++n;
  }
  return n / duration<double>(steady_clock::now() - t0).count();
}

struct Hosted {
  double rate = 0;
  double worker_us = 0;  // worker CPU per decision
};

// Decisions asked one after another on one event loop, as the proxy asks
// them: each a round trip to a worker.
Hosted hosted_rate(PolicyHost& host, const ruletide::request& r) {
  namespace asio = boost::asio;
  ferrowlight_ghproxy::HeaderMap headers;
  for (const auto& [name, value] : r.headers) headers.push_back({name, {value}});
  ferrowlight_ghproxy::PolicyRequest question{r.session, r.profiles, r.host, r.method, r.path, headers, r.body, false};
  asio::io_context io;
  Hosted out;
  int n = 0;
  const auto cpu0 = workers_cpu(host);
  // The lambda captures locals by reference; that holds because io.run() below returns only when
  // the coroutine is done.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto budget = milliseconds(700);
        auto t0 = steady_clock::now();
        while (steady_clock::now() - t0 < budget) {
          (void)co_await host.decide(question);
          ++n;
        }
        out.rate = n / duration<double>(steady_clock::now() - t0).count();
      },
      asio::detached);
  io.run();
  // The CPU time is summed over the host's workers, so waiting and the caller's own work are not
  // in it.
  if (n > 0) out.worker_us = duration<double, std::micro>(workers_cpu(host) - cpu0).count() / n;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Workers are this binary started again with worker_mode, so this has to be tested before any
  // benchmark work.
  if (argc >= 2 && std::string(argv[1]) == ferrowlight_policyhost::worker_mode) ferrowlight_policyhost::run_builtin_worker();
  auto reqs = requests();
  {
    // Both loads use the same component: the first pays for its one-time preparation, the second
    // shows the cost of the policies alone.
    ruletide::Component c;
    auto t0 = steady_clock::now();
    auto r = c.load(policies(1));
    auto first = steady_clock::now() - t0;
    t0 = steady_clock::now();
    c.load(policies(100));
    auto later = steady_clock::now() - t0;
    std::printf("first load (table, schema, validation): %s%s; load of 100 policies afterwards: %s\n",
                ferrowlight_policyhost::format_duration(first).c_str(), r.index() == 0 ? "" : " (refused!)",
                ferrowlight_policyhost::format_duration(later).c_str());
  }
  std::printf("%-16s %9s %14s %14s %16s %16s\n", "request", "policies", "in process/s", "via worker/s",
              "in process us", "worker CPU us");
  for (int n : {1, 10, 100}) {
    ruletide::Component c;
    c.load(policies(n));
    auto built = PolicyHost::builtin(policies(n), ferrowlight_policyhost::WorkerCommand{"/proc/self/exe", {ferrowlight_policyhost::worker_mode}});
    for (auto& [name, req] : reqs) {
      // Asked once outside the timing, so that a row which measures a refusal is marked as such.
      ruletide::decision d = c.decide(req);
      if (ruletide::case_of(d) != ruletide::decision_case::allow) std::printf("(%s not allowed!)\n", name);
      double direct = rate([&] { (void)c.decide(req); });
      Hosted hosted = hosted_rate(*built.host, req);
      // 1e6 / rate turns decisions per second into microseconds each: 20,000/s is 50.0 us.
      std::printf("%-16s %9d %14.0f %14.0f %16.1f %16.1f\n", name, n, direct, hosted.rate, 1e6 / direct,
                  hosted.worker_us);
    }
  }
}
