// Test-only: the daemon's GitHub manager with the proxy trusting an extra
// root, so the tests can put a fake GitHub behind it. Prints one JSON line
// with the proxy's port and each session's environment, then one line per
// login notice. Commands on standard input: "status", "handoff FILE".
#include <utility>

#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "ghproxy/proxy.hpp"
#include "github/manager.hpp"
#include "pem_certs.hpp"
#include "proto/viewer_message.hpp"

namespace asio = boost::asio;
namespace vm = ferrowlight_proto::viewer_message;
using namespace zezozuzizovu;

namespace {

// Lines come from the main thread and from the threads running io; the lock keeps each one whole.
std::mutex out_mu;
void print(const nlohmann::json& j) {
  std::lock_guard lk(out_mu);
  std::cout << j.dump() << std::endl;
}

// Runs until the channel closes. A result without a value that is not a close is skipped, so the
// loop goes on with the next event.
asio::awaitable<void> print_events(GithubEvents::Receiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed()) co_return;
    auto* m = r.value();
    if (!m) continue;
    if (auto* q = std::get_if<vm::GithubLoginRequested>(m))
      print({{"event", "requested"}, {"code", q->user_code}, {"uri", q->verification_uri}, {"expires", q->expires},
             {"session", q->session}});
    if (auto* s = std::get_if<vm::GithubLoginResolved>(m))
      print({{"event", "resolved"}, {"ok", s->ok}, {"login", s->login}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  GithubStart start;
  int sessions = 0;
  std::optional<std::string> handoff_file;
  // Options are read as flag and value together, so each flag needs a value, even a lone one.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--home") start.home = v;
    else if (a == "--state") start.sandbox_state = v;
    else if (a == "--ca-bundle") start.ca_bundle = v;
    else if (a == "--extra-root") start.extra_roots = read_pem_certs(v);
    else if (a == "--sessions") sessions = std::stoi(v);
    else if (a == "--handoff") handoff_file = v;
    else if (a == "--refresh-secs") start.refresh_period = std::chrono::seconds(std::stoi(v));
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  asio::io_context io;
  // Without the guard, run() would return as soon as it found nothing to do, and both threads
  // could be gone before the first coroutine is spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  std::shared_ptr<GithubManager> manager;
  try {
    if (handoff_file) {
      std::ifstream in(*handoff_file);
      std::stringstream ss;
      ss << in.rdbuf();
      start.handoff = restore_proxy_handoff(ss.str());
    }
    // Blocks the main thread until the manager is ready, which works only because other threads
    // already run io. An exception from the coroutine comes out of get() and reaches the catch
    // below.
    manager = asio::co_spawn(io, start_github(std::move(start)), asio::use_future).get();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    // A normal return would destroy threads that are still joinable, which calls std::terminate.
    std::_Exit(1);
  }
  // The subscription is made before the port is printed, so no login caused by a test that read
  // the port comes too early for it.
  asio::co_spawn(io, print_events(manager->subscribe()), asio::detached);
  nlohmann::json envs = nlohmann::json::object();
  for (int id = 1; id <= sessions; ++id) {
    nlohmann::json env = nlohmann::json::array();
    // Variables go out as pairs in an array, which keeps their order and any repeated name; an
    // object would not.
    for (auto& [k, v] : manager->session_proxy_env(uint64_t(id), {}).env) env.push_back({k, v});
    envs[std::to_string(id)] = env;
  }
  print({{"port", manager->proxy_handle().proxy->addr.port()}, {"sessions", envs}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      // pending_login is a coroutine and has to run on io while this thread waits, whereas
      // current_login is a plain call.
      auto pending = asio::co_spawn(io, manager->pending_login(), asio::use_future).get();
      print({{"pending", pending ? pending->user_code : ""}, {"login", manager->current_login().value_or("")}});
    } else if (line.rfind("handoff ", 0) == 0) {
      // The 8 characters skipped are the command and its space. The temporary stream closes at the
      // end of this statement, so the file is complete before the reply says so.
      std::ofstream(line.substr(8)) << freeze_proxy_handoff(manager->proxy_handoff_state());
      print({{"handoff", "written"}});
    }
  }
  // The work guard still holds the threads in run(), so joining them would never end. Nothing
  // printed is lost, as print flushes each line.
  std::_Exit(0);
}
