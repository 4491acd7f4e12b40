#include "github/manager.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/fields.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "ghproxy/ca.hpp"
#include "github/test_util.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gh = ferrowlight_ghproxy;

using testing::slurp;
using testing::TempDir;

// A runtime on a thread of its own, as the daemon's.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

GithubStart start_in(const TempDir& d) {
  GithubStart s;
  s.home = d.path / "home";
  s.sandbox_state = d.path / "state";
  fs::create_directories(s.home);
  return s;
}

std::string password_of(const SessionProxyEnv& env) {
  const std::string& url = env.env.at(0).second;  // http://user:password@addr
  const auto colon = url.find(':', 7), at = url.find('@');
  return url.substr(colon + 1, at - colon - 1);
}

// The status line the proxy answers a CONNECT with, over a real socket.
std::string connect_status(uint16_t port, const std::string& user, const std::string& password) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string req = "CONNECT nowhere.invalid:443 HTTP/1.1\r\nHost: nowhere.invalid:443\r\nProxy-Authorization: Basic " +
                          base::base64_encode(user + ":" + password) + "\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string line;
  char c;
  while (asio::read(s, asio::buffer(&c, 1)) == 1 && c != '\r') line.push_back(c);
  return line;
}

bool authenticates(GithubManager& m, const std::string& user, const std::string& password) {
  boost::beast::http::fields f;
  f.set("proxy-authorization", "Basic " + base::base64_encode(user + ":" + password));
  return m.proxy_handle().proxy->authenticate_proxy_request(f).has_value();
}

TEST(GithubManager, SessionsGetTheFourteenVariablesAndTheReadOnlyMount) {
  TempDir d;
  Runtime rt;
  auto m = rt.run(start_github(start_in(d)));
  SessionProxyEnv env = m->session_proxy_env(7, {});
  const char* names[] = {"https_proxy",       "HTTPS_PROXY",        "no_proxy",         "NO_PROXY",
                         "SSL_CERT_FILE",     "CURL_CA_BUNDLE",     "GIT_SSL_CAINFO",   "REQUESTS_CA_BUNDLE",
                         "JULIA_SSL_CA_ROOTS_PATH", "NODE_EXTRA_CA_CERTS", "GH_TOKEN", "GIT_CONFIG_COUNT",
                         "GIT_CONFIG_KEY_0",  "GIT_CONFIG_VALUE_0"};
  ASSERT_EQ(env.env.size(), 14u);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(env.env[i].first, names[i]);
  EXPECT_EQ(env.env[0].second, env.env[1].second);
  const std::string pw = password_of(env);
  EXPECT_EQ(pw.size(), 43u);
  EXPECT_EQ(env.env[0].second,
            fmt::format("http://s7:{}@127.0.0.1:{}", pw, m->proxy_handle().proxy->addr.port()));
  EXPECT_EQ(env.env[4].second, "/etc/ferrowlight/ca-bundle.crt");
  EXPECT_EQ(env.env[9].second, "/etc/ferrowlight/ferrowlight-ca.pem");
  EXPECT_EQ(env.env[10].second, "ferrowlight-proxy");
  EXPECT_EQ(env.env[13].second, "!f() { echo username=ferrowlight; echo password=ferrowlight-proxy; }; f");
  // Only the two proxy URLs carry it.
  for (size_t i = 2; i < 14; ++i) EXPECT_EQ(env.env[i].second.find(pw), std::string::npos) << names[i];
  EXPECT_EQ(env.ca_mount.outside, d.path / "state/etc/ferrowlight");
  EXPECT_EQ(env.ca_mount.inside, "/etc/ferrowlight");
  EXPECT_EQ(env.ca_mount.kind, ferrowlight_sandbox::MountKind::Ro);

  // A second environment for the same session replaces the password;
  // revocation ends the last one.
  const std::string pw2 = password_of(m->session_proxy_env(7, {}));
  EXPECT_FALSE(authenticates(*m, "s7", pw));
  EXPECT_TRUE(authenticates(*m, "s7", pw2));
  m->revoke_session_credentials(7);
  EXPECT_FALSE(authenticates(*m, "s7", pw2));
  m->revoke_session_credentials(99);  // unknown: nothing happens
}

TEST(GithubManager, TheHandOverKeepsThePortAndThePasswords) {
  TempDir d;
  Runtime rt;
  auto old = rt.run(start_github(start_in(d)));
  const uint16_t port = old->proxy_handle().proxy->addr.port();
  const std::string pw7 = password_of(old->session_proxy_env(7, {}));
  const std::string pw8 = password_of(old->session_proxy_env(8, {"reviewer"}));

  ProxyHandoff h = old->proxy_handoff_state();
  EXPECT_EQ(h.passwords.size(), 2u);
  ASSERT_EQ(h.profiles.size(), 1u);  // a session without profiles is left out
  EXPECT_EQ(h.profiles[0], (std::pair<std::string, std::vector<std::string>>("s8", {"reviewer"})));
  const std::string bytes = freeze_proxy_handoff(h);
  ProxyHandoff back = restore_proxy_handoff(bytes);
  EXPECT_EQ(back, h);
  EXPECT_THROW(restore_proxy_handoff("{\"version\":2}"), base::Error);
  // The duplicate survives an exec: close-on-exec is clear.
  EXPECT_EQ(::fcntl(back.listener_fd, F_GETFD) & FD_CLOEXEC, 0);

  old->proxy_handle().abort();
  GithubStart again = start_in(d);
  again.handoff = back;
  auto fresh = rt.run(start_github(std::move(again)));
  EXPECT_EQ(fresh->proxy_handle().proxy->addr.port(), port);
  EXPECT_NE(::fcntl(back.listener_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fresh->proxy_handle().proxy->session_profiles("s8"), std::vector<std::string>{"reviewer"});
  EXPECT_EQ(fresh->proxy_handle().proxy->session_profiles("s7"), std::vector<std::string>{});
  EXPECT_NE(connect_status(port, "s7", pw7), "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_NE(connect_status(port, "s8", pw8), "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(connect_status(port, "s7", pw8), "HTTP/1.1 407 Proxy Authentication Required");
}

// The CA and the files that trust it are read or made for the first
// session, not at the start: an idle daemon loads no TLS library.
TEST(GithubManager, TheFirstSessionGetsTheImagesBundleThenTheProxyCa) {
  struct Case {
    std::optional<std::string> images;
    std::string prefix;
  };
  const Case cases[] = {{"ROOTS", "ROOTS\n"}, {"ROOTS\n", "ROOTS\n"}, {"", "\n"}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    TempDir d;
    Runtime rt;
    GithubStart s = start_in(d);
    if (c.images) {
      std::ofstream(d.path / "images.crt", std::ios::binary) << *c.images;
      s.ca_bundle = d.path / "images.crt";
    }
    auto m = rt.run(start_github(std::move(s)));
    EXPECT_FALSE(fs::exists(d.path / "state/ca/ca.pem"));
    EXPECT_FALSE(fs::exists(d.path / "state/etc/ferrowlight/ca-bundle.crt"));
    (void)m->session_proxy_env(1, {});
    const std::string pem = slurp(d.path / "state/ca/ca.pem");
    EXPECT_EQ(slurp(d.path / "state/etc/ferrowlight/ferrowlight-ca.pem"), pem);
    EXPECT_EQ(slurp(d.path / "state/etc/ferrowlight/ca-bundle.crt"), c.prefix + pem);
  }
  // A bundle that cannot be read fails the session that needs it, and the
  // next session tries again.
  TempDir d;
  Runtime rt;
  GithubStart s = start_in(d);
  s.ca_bundle = d.path / "missing.crt";
  auto m = rt.run(start_github(std::move(s)));
  EXPECT_THROW((void)m->session_proxy_env(1, {}), base::Error);
  std::ofstream(d.path / "missing.crt", std::ios::binary) << "LATE\n";
  (void)m->session_proxy_env(2, {});
  EXPECT_EQ(slurp(d.path / "state/etc/ferrowlight/ca-bundle.crt"), "LATE\n" + slurp(d.path / "state/ca/ca.pem"));
}

// What a successor would read again: a CA that is there must read, and a
// daemon that never made one (no session yet) may still hand over.
TEST(GithubManager, TheStartCheckRefusesABrokenCaAndPassesNone) {
  TempDir d;
  GithubStart s = start_in(d);
  EXPECT_NO_THROW(check_github_start(s));
  Runtime rt;
  auto m = rt.run(start_github(start_in(d)));
  (void)m->session_proxy_env(1, {});
  EXPECT_NO_THROW(check_github_start(s));
  std::ofstream(d.path / "state/ca/ca.pem", std::ios::trunc) << "garbage";
  EXPECT_THROW(check_github_start(s), base::Error);
}

void write_with_mtime(const fs::path& p, const std::string& text, time_t sec) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(GithubManager, TheUpkeepFollowsTheTokenFile) {
  TempDir d;
  Runtime rt;
  GithubStart s = start_in(d);
  const fs::path file = s.home / "github.json";
  save_token_file({"id", "octocat", "gho_a", std::nullopt, std::nullopt, std::nullopt}, file);
  auto m = rt.run(start_github(std::move(s)));
  EXPECT_EQ(m->current_login(), "octocat");
  EXPECT_EQ(m->token_slot().current_token(), "gho_a");
  EXPECT_FALSE(rt.run(m->pending_login()));

  RefreshState st;
  st.mtime = file_mtime(file);
  rt.run(refresh_pass(*m, st));  // unchanged, never expires: nothing
  EXPECT_EQ(m->token_slot().current_token(), "gho_a");

  write_with_mtime(file, R"({"client_id":"id","login":"hubot","access_token":"gho_b"})", 1000);
  rt.run(refresh_pass(*m, st));
  EXPECT_EQ(m->current_login(), "hubot");
  EXPECT_EQ(m->token_slot().current_token(), "gho_b");

  // A broken file keeps the token in use.
  write_with_mtime(file, "{", 2000);
  rt.run(refresh_pass(*m, st));
  EXPECT_EQ(m->token_slot().current_token(), "gho_b");

  fs::remove(file);
  rt.run(refresh_pass(*m, st));
  EXPECT_FALSE(m->current_login());
  EXPECT_FALSE(m->token_slot().current_token());
}

TEST(GithubManager, ARefreshedLoginThatCouldNotBeSavedIsSavedOnALaterPass) {
  TempDir d;
  Runtime rt;
  GithubStart s = start_in(d);
  const fs::path home = s.home;
  auto m = rt.run(start_github(std::move(s)));
  const TokenFile refreshed{"id", "octocat", "gho_new", base::unix_seconds() + 28800, "ghr_new", std::nullopt};
  RefreshState st;
  st.mtime = file_mtime(m->token_file());
  st.unsaved = refreshed;
  fs::remove_all(home);  // nowhere to save it
  rt.run(refresh_pass(*m, st));
  EXPECT_EQ(st.unsaved, refreshed);
  fs::create_directories(home);
  rt.run(refresh_pass(*m, st));
  EXPECT_FALSE(st.unsaved);
  EXPECT_EQ(read_token_file(m->token_file()), refreshed);
  struct stat info {};
  ASSERT_EQ(::stat(m->token_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Our own write is no outside change.
  EXPECT_EQ(st.mtime, file_mtime(m->token_file()));
}

TEST(GithubManager, ABrokenTokenFileStartsAnonymously) {
  TempDir d;
  Runtime rt;
  GithubStart s = start_in(d);
  std::ofstream(s.home / "github.json") << "not json";
  auto m = rt.run(start_github(std::move(s)));
  EXPECT_FALSE(m->current_login());
  EXPECT_FALSE(m->token_slot().current_token());
}

}  // namespace
}  // namespace zezozuzizovu
