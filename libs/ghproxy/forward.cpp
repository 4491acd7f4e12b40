#include "ghproxy/forward.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "base/codec.hpp"
#include "base/decimal.hpp"
#include "base/log.hpp"
#include "ghproxy/handle.hpp"
#include "ghproxy/hosts.hpp"
#include "ghproxy/internal.hpp"

namespace ferrowlight_ghproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr size_t piece_bytes = 65536;
constexpr size_t drain_limit = 64u << 20;
constexpr std::chrono::seconds drain_time{5};
constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads the next piece of a body into `dst`; 0 with no error only at its end.
template <class Stream, class Parser>
asio::awaitable<size_t> read_piece(Stream& s, beast::flat_buffer& buf, Parser& p, char* dst, size_t cap,
                                   error_code& ec) {
  if (p.is_done()) co_return 0;
  p.get().body().data = dst;
  p.get().body().size = cap;
  co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::need_buffer) ec = {};
  co_return cap - p.get().body().size;
}

template <class Stream, bool isRequest>
asio::awaitable<void> write_piece(Stream& s, http::serializer<isRequest, http::buffer_body>& sr,
                                  http::message<isRequest, http::buffer_body>& msg, const char* data, size_t n,
                                  bool more, error_code& ec) {
  msg.body().data = const_cast<char*>(data);
  msg.body().size = n;
  msg.body().more = more;
  co_await http::async_write(s, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::need_buffer) ec = {};
}

std::string status_text(unsigned code) {
  auto reason = http::obsolete_reason(http::int_to_status(code));
  if (http::int_to_status(code) == http::status::unknown || reason == "<unknown-status>")
    return fmt::format("{} <unknown status code>", code);
  return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

// The path and query as the policy and the logs see them.
std::string request_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  if (auto uri = boost::urls::parse_uri(target); uri && uri->has_authority()) {
    std::string out(uri->encoded_path());
    if (uri->has_query()) out += "?" + std::string(uri->encoded_query());
    if (out.empty() || out.front() != '/') out.insert(0, "/");
    return out == "/" && !uri->has_query() ? "/" : out;
  }
  return "/";
}

// Both ends keep to the HTTP library's largest head.
constexpr size_t head_limit = 417792;

// Beast refuses a message that carries both Transfer-Encoding and
// Content-Length; an intermediary drops such a Content-Length instead
// (RFC 9112, section 6.3), so the head is mended before it is parsed.
asio::awaitable<void> read_response_head(TlsStream& up, beast::flat_buffer& buf,
                                         http::response_parser<http::buffer_body>& rp, error_code& ec) {
  auto text = [&] { return std::string_view(static_cast<const char*>(buf.data().data()), buf.size()); };
  while (text().find("\r\n\r\n") == std::string_view::npos) {
    if (buf.size() >= head_limit) {
      ec = http::error::header_limit;
      co_return;
    }
    size_t n = co_await up.async_read_some(buf.prepare(8192), asio::redirect_error(asio::use_awaitable, ec));
    buf.commit(n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::end_of_stream;
    if (ec) co_return;
  }
  std::string all(text());
  size_t end = all.find("\r\n\r\n") + 2;
  std::string head = all.substr(0, end);
  std::string lower = base::ascii_lower(head);
  if (lower.find("\ntransfer-encoding:") != std::string::npos) {
    size_t at;
    while ((at = lower.find("\ncontent-length:")) != std::string::npos) {
      size_t eol = lower.find("\r\n", at + 1);
      head.erase(at + 1, eol + 1 - at);
      lower.erase(at + 1, eol + 1 - at);
    }
    all = head + all.substr(end);
    buf.consume(buf.size());
    auto room = buf.prepare(all.size());
    std::memcpy(room.data(), all.data(), all.size());
    buf.commit(all.size());
  }
  co_await http::async_read_header(up, buf, rp, asio::redirect_error(asio::use_awaitable, ec));
}

enum class BodyKind { Full, Streamed };

struct Exchange {
  std::shared_ptr<GithubProxy> state;
  const std::string& user;
  const std::string& host;
  TlsStream& client;
  beast::flat_buffer& buffer;
  InterceptedParser& parser;
  std::string method;
  std::string path;      // as received, for the policy
  std::string log_path;  // queries redacted
  bool expect_continue = false;
  bool sent_continue = false;

  // A reply before the body was read: the body is drained, within bounds of
  // time and size, so that closing does not reset the connection under the
  // client's read of the answer (a client still sending has often not read
  // it yet, whatever the first megabyte holds).
  template <class Res>
  asio::awaitable<bool> reply(Res res, bool close = false) {
    bool keep = !close && parser.is_done() && parser.get().keep_alive();
    res.keep_alive(keep);
    error_code ec;
    co_await http::async_write(client, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (!close && !parser.is_done() && !(expect_continue && !sent_continue)) {
      beast::get_lowest_layer(client).expires_after(drain_time);
      std::array<char, piece_bytes> piece;
      size_t drained = 0;
      while (!ec && !parser.is_done() && drained < drain_limit) {
        drained += co_await read_piece(client, buffer, parser, piece.data(), piece.size(), ec);
      }
      beast::get_lowest_layer(client).expires_never();
    }
    co_return keep && !ec;
  }

  // Tells a waiting client to send its body, once, when we start reading it.
  asio::awaitable<void> continue_if_asked(error_code& ec) {
    if (!expect_continue || sent_continue || parser.is_done()) co_return;
    sent_continue = true;
    co_await asio::async_write(client, asio::buffer(continue_reply), asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reads the body into `out` until it ends or holds at least `limit` bytes.
  asio::awaitable<void> read_body(std::string& out, size_t limit, error_code& ec) {
    co_await continue_if_asked(ec);
    std::array<char, piece_bytes> piece;
    while (!ec && !parser.is_done() && out.size() < limit) {
      size_t n = co_await read_piece(client, buffer, parser, piece.data(), piece.size(), ec);
      out.append(piece.data(), n);
    }
  }
};

}  // namespace

void strip_hop_by_hop_headers(http::fields& headers) {
  std::vector<std::string> named;
  for (const auto& f : headers) {
    if (f.name() != http::field::connection) continue;
    std::string_view value(f.value().data(), f.value().size());
    if (!is_header_text(value)) continue;
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      bool token = !piece.empty();
      for (char c : piece)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
          token = false;
      if (token) named.push_back(base::ascii_lower(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& n : named) headers.erase(n);
  for (auto name : {"connection", "te", "trailer", "transfer-encoding", "upgrade", "proxy-authenticate", "keep-alive",
                    "proxy-connection"})
    headers.erase(name);
}

std::string github_auth_header(std::string_view host, std::string_view token) {
  std::string web(github_host_name(GithubHost::Web));
  if (host == web || host == "www." + web) return "Basic " + base::base64_encode(fmt::format("x-access-token:{}", token));
  return fmt::format("Bearer {}", token);
}

bool inject_github_token(http::fields& headers, std::string_view host, std::string_view token) {
  std::string value = github_auth_header(host, token);
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      base::log::warn(log_target_name, "github token is not a valid header value; forwarding without it");
      return false;
    }
  }
  headers.set(http::field::authorization, value);
  return true;
}

bool token_eligible(std::string_view host, std::string_view path) {
  if (host == github_host_name(GithubHost::Objects) || host == release_asset_host) return false;
  return path.find("X-Amz-Signature=") == std::string_view::npos &&
         path.find("X-Amz-Algorithm=") == std::string_view::npos;
}

namespace {

// The transfer codings a message names, in order, lower-cased.
std::vector<std::string> transfer_codings(const http::fields& fields) {
  std::vector<std::string> codings;
  for (const auto& f : fields) {
    if (f.name() != http::field::transfer_encoding) continue;
    std::string_view value(f.value().data(), f.value().size());
    while (true) {
      auto comma = value.find(',');
      std::string_view piece = base::trim_ascii_space(value.substr(0, comma));
      if (!piece.empty()) codings.push_back(base::ascii_lower(piece));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

// Whether the body goes on as sent: the proxy re-frames bodies itself, so
// a coding other than chunked would be dropped on the way (the bytes would
// arrive still compressed but no longer saying so).
bool framed_as_forwarded(const http::fields& fields) {
  if (fields.find(http::field::transfer_encoding) == fields.end()) return true;
  return transfer_codings(fields) == std::vector<std::string>{"chunked"};
}

// A body the proxy cannot forward as it was sent: a length beside a coding
// (RFC 9112, section 6.3), or a coding but chunked alone.
bool framing_uncertain(const http::request_header<>& req) {
  if (req.find(http::field::transfer_encoding) == req.end()) return false;
  return !framed_as_forwarded(req) || req.find(http::field::content_length) != req.end();
}

// What was read of the session's body before the decision, and how the
// rest goes on.
struct RequestBody {
  std::optional<uint64_t> declared;
  std::string collected;
  std::optional<std::string> for_policy;
  bool truncated = false;
  BodyKind kind = BodyKind::Full;
};

// Reads as much of the body as the policy and the forwarding need; a reply
// when it cannot be read or is too large.
asio::awaitable<std::optional<TextResponse>> read_request_body(Exchange& x, RequestBody& body) {
  auto& req = x.parser.get();
  if (auto cl = req.find(http::field::content_length); cl != req.end())
    body.declared = base::parse_decimal(std::string_view(cl->value().data(), cl->value().size()));
  const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;
  const bool whole = get_or_head || (body.declared && *body.declared <= body_limit_bytes);
  const bool wants_body = x.state->policy->needs_body(x.host, x.method, x.path);
  const auto unreadable = [](const error_code& ec) {
    return text_response(http::status::bad_request, fmt::format("request body: {}\n", ec.message()));
  };
  error_code ec;
  if (whole) {
    // GET and HEAD bodies are read whole for the policy, but never beyond
    // the limit: a session must not make the daemon hold any size it names.
    co_await x.read_body(body.collected, body_limit_bytes + 1, ec);
    if (ec) co_return unreadable(ec);
    if (body.collected.size() > body_limit_bytes)
      co_return text_response(http::status::payload_too_large, "request body too large\n");
    if (wants_body) body.for_policy = body.collected;
  } else if (wants_body) {
    co_await x.read_body(body.collected, body_limit_bytes, ec);
    if (ec) co_return unreadable(ec);
    if (x.parser.is_done()) {
      body.for_policy = body.collected;
    } else {
      body.for_policy = body.collected.substr(0, body_limit_bytes);
      body.truncated = true;
      body.kind = BodyKind::Streamed;
    }
  } else {
    body.kind = BodyKind::Streamed;
  }
  co_return std::nullopt;
}

// The policy's answer; a reply when it refuses.
asio::awaitable<std::optional<TextResponse>> decide(Exchange& x, const std::vector<std::string>& profiles, const RequestBody& body) {
  HeaderMap headers = header_map(x.parser.get().base());
  PolicyRequest question{x.user, profiles, x.host, x.method, x.path, headers, body.for_policy, body.truncated};
  auto verdict = co_await x.state->policy->decide(question);
  if (verdict.is_allowed()) co_return std::nullopt;
  base::log::info(log_target_name, "session {}: {} https://{}{} denied: {}", x.user, x.method, x.host, x.log_path,
                  *verdict.refusal);
  co_return forbidden_response(*verdict.refusal, x.host, x.method, x.path);
}

// The request as GitHub gets it: no hop-by-hop headers and none of the
// session's credentials, our host and framing.
http::request<http::buffer_body> outgoing_request(const Exchange& x, const RequestBody& body) {
  const auto& req = x.parser.get();
  http::request<http::buffer_body> out;
  out.base() = req.base();
  out.version(11);
  out.target(x.path);
  const bool session_declared_length = req.find(http::field::content_length) != req.end();
  strip_hop_by_hop_headers(out.base());
  for (auto name : {http::field::proxy_authorization, http::field::authorization, http::field::expect}) out.erase(name);
  out.set(http::field::host, is_header_text(x.host) ? x.host : std::string(github_host_name(GithubHost::Web)));
  if (body.kind == BodyKind::Full) {
    if (!body.collected.empty() || session_declared_length)
      out.set(http::field::content_length, std::to_string(body.collected.size()));
    else
      out.erase(http::field::content_length);
  } else if (!body.declared) {
    out.erase(http::field::content_length);
    out.chunked(true);
  }
  return out;
}

// One upstream exchange up to the final response's head.
struct Upstream {
  std::unique_ptr<TlsStream> stream;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::string failure;       // set when GitHub could not be reached or answered badly
  bool body_broke = false;  // the session's body ended early: nothing is answered
};

// Writes the request's head and its body (what was collected, then the
// rest as the session sends it) and reads the final response head.
asio::awaitable<void> forward(Exchange& x, http::request<http::buffer_body>& out, const RequestBody& body,
                              Upstream& up) {
  up.stream.reset();
  up.parser.reset();
  up.buffer.clear();
  up.failure.clear();
  try {
    up.stream = co_await open_upstream(x.state->upstream_config, x.host);
  } catch (const ProxyError& e) {
    up.failure = e.what();
    co_return;
  }
  error_code ec;
  http::serializer<true, http::buffer_body> sr{out};
  sr.split(true);
  co_await http::async_write_header(*up.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && body.kind == BodyKind::Full) {
    co_await write_piece(*up.stream, sr, out, body.collected.data(), body.collected.size(), false, ec);
  } else if (!ec) {
    if (!body.collected.empty())
      co_await write_piece(*up.stream, sr, out, body.collected.data(), body.collected.size(), true, ec);
    if (!ec) co_await x.continue_if_asked(ec);
    std::array<char, piece_bytes> piece;
    error_code rec;
    while (!ec && !x.parser.is_done()) {
      size_t n = co_await read_piece(x.client, x.buffer, x.parser, piece.data(), piece.size(), rec);
      if (rec) {
        // The session's body broke off: nothing sensible can reach GitHub.
        base::log::debug(log_target_name, "session {}: {} https://{}{}: request body: {}", x.user, x.method, x.host,
                         x.log_path, rec.message());
        up.body_broke = true;
        up.stream.reset();
        co_return;
      }
      if (n) co_await write_piece(*up.stream, sr, out, piece.data(), n, true, ec);
    }
    if (!ec) co_await write_piece(*up.stream, sr, out, nullptr, 0, false, ec);
  }
  while (!ec) {
    up.parser.emplace();
    up.parser->body_limit(boost::none);
    up.parser->header_limit(head_limit);
    if (x.parser.get().method() == http::verb::head) up.parser->skip(true);
    co_await read_response_head(*up.stream, up.buffer, *up.parser, ec);
    if (ec) break;
    unsigned code = up.parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
  }
  if (!ec && !framed_as_forwarded(up.parser->get().base())) {
    up.failure = fmt::format("upstream {}: a transfer coding other than chunked", x.host);
    up.stream.reset();
    co_return;
  }
  if (ec) {
    up.failure = fmt::format("upstream {}: {}", x.host, ec.message());
    up.stream.reset();
    co_return;
  }
  base::log::debug(log_target_name, "session {}: {} https://{}{} -> {}", x.user, x.method, x.host, x.log_path,
                   status_text(up.parser->get().result_int()));
}

// Streams GitHub's response back to the session.
asio::awaitable<bool> relay(Exchange& x, Upstream& up) {
  const auto& req = x.parser.get();
  auto& head = up.parser->get();
  unsigned code = head.result_int();
  http::response<http::buffer_body> res;
  res.base() = head.base();
  bool had_te = res.find(http::field::transfer_encoding) != res.end();
  strip_hop_by_hop_headers(res.base());
  if (had_te) res.erase(http::field::content_length);
  bool has_body = !(req.method() == http::verb::head || code == 204 || code == 304 || (code >= 100 && code < 200));
  // An HTTP/1.0 client knows no chunks: its body ends where the connection
  // does (RFC 9112, section 6.1).
  bool close_delimited = false;
  if (has_body && res.find(http::field::content_length) == res.end()) {
    if (req.version() < 11) close_delimited = true;
    else res.chunked(true);
  }
  bool keep = x.parser.is_done() && req.keep_alive() && code != 101 && !close_delimited;
  res.keep_alive(keep);

  error_code ec;
  http::serializer<false, http::buffer_body> sr{res};
  sr.split(true);
  co_await http::async_write_header(x.client, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (!has_body) co_return keep;
  std::array<char, piece_bytes> piece;
  while (!up.parser->is_done()) {
    error_code uec;
    size_t n = co_await read_piece(*up.stream, up.buffer, *up.parser, piece.data(), piece.size(), uec);
    if (uec) {
      base::log::debug(log_target_name, "upstream {}: {}", x.host, uec.message());
      co_return false;  // the session's reply ends early
    }
    if (n) co_await write_piece(x.client, sr, res, piece.data(), n, true, ec);
    if (ec) co_return false;
  }
  co_await write_piece(x.client, sr, res, nullptr, 0, false, ec);
  co_return keep && !ec;
}

}  // namespace

asio::awaitable<bool> handle_intercepted_request(std::shared_ptr<GithubProxy> state, const std::string& user,
                                                 const std::string& host, TlsStream& client,
                                                 beast::flat_buffer& buffer, InterceptedParser& parser) {
  auto& req = parser.get();
  Exchange x{state, user, host, client, buffer, parser, {}, {}, {}, false, false};
  x.method = std::string(req.method_string());
  x.path = request_path(std::string_view(req.target().data(), req.target().size()));
  x.log_path = redact_query(x.path);
  if (auto e = req.find(http::field::expect); e != req.end())
    x.expect_continue = beast::iequals(e->value(), "100-continue");

  if (framing_uncertain(req.base()))
    co_return co_await x.reply(text_response(http::status::bad_request, "bad request framing\n"), true);

  auto profiles = state->session_profiles(user);
  if (!profiles) {
    base::log::info(log_target_name, "session {}: {} https://{}{} after revocation", user, x.method, host, x.log_path);
    co_return co_await x.reply(text_response(http::status::forbidden, "session revoked\n"));
  }

  RequestBody body;
  if (auto refusal = co_await read_request_body(x, body)) co_return co_await x.reply(std::move(*refusal));
  if (auto refusal = co_await decide(x, *profiles, body)) co_return co_await x.reply(std::move(*refusal));
  if (!boost::urls::parse_origin_form(x.path))
    co_return co_await x.reply(text_response(http::status::bad_request, "bad request target\n"));

  auto out = outgoing_request(x, body);
  // The token goes only where GitHub takes it, never to signed storage URLs.
  const bool eligible = token_eligible(host, x.path);
  std::optional<std::string> sent_token;
  if (eligible) {
    if (auto token = state->token_source->current_token()) {
      // Held but unusable still counts as sent: no login for this request.
      inject_github_token(out.base(), host, *token);
      sent_token = *token;
    }
  }

  Upstream up;
  co_await forward(x, out, body, up);
  if (up.body_broke) co_return false;
  // One retry: a 401 to a request that went without a token asks the user
  // to log in, when the body can be sent again.
  if (up.stream && up.parser->get().result_int() == 401 && eligible && !sent_token && body.kind == BodyKind::Full &&
      state->login_requester) {
    base::log::info(log_target_name, "session {}: {} https://{}{}: 401 without a token; asking for a login", user, x.method,
                    host, x.log_path);
    if (auto token = co_await state->login_requester->request_login(user, host)) {
      inject_github_token(out.base(), host, *token);
      sent_token = *token;
      co_await forward(x, out, body, up);
    }
  }
  if (!up.stream) {
    base::log::warn(log_target_name, "session {}: {} https://{}{}: {}", user, x.method, host, x.log_path, up.failure);
    co_return co_await x.reply(text_response(http::status::bad_gateway, up.failure + "\n"));
  }
  co_return co_await relay(x, up);
}

}  // namespace ferrowlight_ghproxy
