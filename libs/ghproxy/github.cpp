/*
 * Talks to GitHub's OAuth device login and user API over HTTPS and turns the answers into typed
 * values or a GithubError. poll_device_token needs the device code that request_device_code
 * returned, and fetch_user needs an access token, such as one from a successful poll. All three go
 * through exchange, which opens a connection, sends one request and hands back status and body;
 * what they share is the TLS context inside the client. The JSON readers report a bad shape as a
 * string, and the callers decide which error that becomes.
 */
#include "ghproxy/github.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <set>

#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "ghproxy/hosts.hpp"
#include "ghproxy/proxy.hpp"
#include "ghproxy/upstream.hpp"

namespace ferrowlight_ghproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- errors -------------------------------------------------------------------

GithubError GithubError::http(std::string_view message) {
  return GithubError(Kind::Http, fmt::format("request: {}", message));
}

GithubError GithubError::oauth(std::string code, std::optional<std::string> description) {
  // The message is formatted before code and description are moved into the fields below; the
  // other way round it would print emptied strings.
  GithubError e(Kind::OAuth, description ? fmt::format("github: {}: {}", code, *description)
                                         : fmt::format("github: {}", code));
  e.code_ = std::move(code);
  e.description_ = std::move(description);
  return e;
}

GithubError GithubError::status(uint16_t status, std::string body) {
  // The body goes into the message whole, so the callers here cut it to 500 characters first.
  GithubError e(Kind::Status, fmt::format("github: HTTP {}: {}", status, body));
  e.status_ = status;
  e.body_ = std::move(body);
  return e;
}

GithubError GithubError::unauthorized() { return GithubError(Kind::Unauthorized, "github: token rejected (401)"); }

GithubError GithubError::parse(std::string message) {
  return GithubError(Kind::Parse, fmt::format("github: unexpected response: {}", message));
}

// Renders the error as its kind with the fields that belong to it; {:?} quotes and escapes the
// strings. An OAuth error with code x and no description gives OAuth { code: "x", description:
// None }.
std::string GithubError::debug() const {
  switch (kind_) {
    case Kind::Http: return fmt::format("Http({:?})", message());
    case Kind::OAuth:
      return fmt::format("OAuth {{ code: {:?}, description: {} }}", code_,
                         description_ ? fmt::format("Some({:?})", *description_) : std::string("None"));
    case Kind::Status: return fmt::format("Status {{ status: {}, body: {:?} }}", status_, body_);
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::Parse: return fmt::format("Parse({:?})", message());
  }
  // Reached only if kind_ holds a value outside the cases above.
  return {};
}

GithubEndpoints GithubEndpoints::github() {
  const std::string web(github_host_name(GithubHost::Web));
  // The initialiser is positional, so the strings have to stay in the order in which the struct
  // declares its fields.
  return {"https://" + web + "/login/device/code", "https://" + web + "/login/oauth/access_token",
          "https://" + std::string(github_host_name(GithubHost::Api))};
}

// ---- text -------------------------------------------------------------------

std::string first_chars(std::string_view s, size_t n) {
  // Counts characters, not bytes, so a multi-byte character is not split; a byte that does not
  // decode counts as one. For "aéb" and n = 2, i goes 0, 1, 3 and the first three bytes are
  // returned. A text shorter than n comes back whole.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    auto cp = base::utf8_next(s, i);
    i += cp ? cp->second : 1;
  }
  return std::string(s.substr(0, i));
}

// Escapes names and values byte by byte, so a UTF-8 character becomes one %XX for each of its
// bytes, and joins the pairs in the order given. Since a space is written as +, a real + has to be
// escaped: "a b+c" becomes "a+b%2Bc".
std::string encode_form(const FormPairs& pairs) {
  auto enc = [](std::string& out, std::string_view v) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The bytes have to be unsigned: std::isalnum is undefined for negative values other than EOF,
    // and a negative c >> 4 would index outside hex.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(char(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    enc(out, pairs[i].first);
    out.push_back('=');
    enc(out, pairs[i].second);
  }
  return out;
}

// ---- strict JSON shapes -------------------------------------------------------

namespace {

// Carries a complaint from the nested readers up to read_shape, which catches it and returns the
// text. It has no base class, so a handler for std::exception does not catch it.
struct ShapeError {
  std::string message;
};

// Names a value for an error message. Scalars appear with their value, arrays and objects by kind
// alone, so nested content stays out of the message.
std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {:?}", v.get<std::string>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Line and column (both from 1) of byte `offset` in `text`.
std::string position_of(std::string_view text, size_t offset) {
  size_t line = 1, col = 0;
  // Counts bytes, not characters. An offset past the end gives the position at the end of the
  // text.
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format("line {} column {}", line, col);
}

// The top-level object of `text`, with keys listed twice refused. Throws
// ShapeError.
json read_object(std::string_view text, std::string_view record) {
  // The library's object holds one value per key, so a repeated key would go unnoticed in the
  // finished result; the callback sees each key as it is parsed.
  std::set<std::string> seen;
  json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is directly inside the top-level object, so repeated keys in nested objects are let
    // through.
    if (event == json::parse_event_t::key && depth == 1) {
      const std::string key = parsed.get<std::string>();
      // This is thrown through the parser. The handler below takes only parse_error, so it passes
      // that by and reaches read_shape.
      if (!seen.insert(key).second) throw ShapeError{fmt::format("duplicate field `{}`", key)};
    }
    // True keeps what was parsed; the callback checks keys and filters nothing out.
    return true;
  };
  json v;
  try {
    // The last two arguments turn exceptions on and leave comments refused. An empty body throws
    // here as well.
    v = json::parse(text.begin(), text.end(), check, true, false);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // The library's own prefix ("[json.exception.parse_error.101] parse
    // error at line 1, column 2: ") is replaced by our position.
    if (auto p = what.find(": "); p != std::string::npos) what = what.substr(p + 2);
    // The library counts bytes from 1, while position_of takes an offset from 0. The test keeps a
    // 0 from wrapping to a huge number.
    const size_t at = e.byte > 0 ? e.byte - 1 : 0;
    throw ShapeError{fmt::format("{} at {}", what, position_of(text, at))};
  }
  // Valid JSON of another type ends here: [] read as Tokens gives "invalid type: sequence,
  // expected struct Tokens".
  if (!v.is_object()) throw ShapeError{fmt::format("invalid type: {}, expected struct {}", describe_value(v), record)};
  return v;
}

// The pointer leads into obj, so it is good only while obj lives unchanged. nullptr means that the
// key is missing; a key whose value is null still gives a pointer.
const json* field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing key gives nullopt in either mode. With null_is_absent false, a null goes on to the
// type check and throws, so a caller that knows the key is there may dereference the result.
std::optional<std::string> opt_string(const json& obj, std::string_view key, bool null_is_absent = true) {
  const json* v = field(obj, key);
  if (!v || (v->is_null() && null_is_absent)) return std::nullopt;
  if (!v->is_string()) throw ShapeError{fmt::format("invalid type: {}, expected a string", describe_value(*v))};
  return v->get<std::string>();
}

std::string req_string(const json& obj, std::string_view key) {
  // Without this check a missing key would come back as nullopt and be dereferenced in the next
  // line.
  if (!field(obj, key)) throw ShapeError{fmt::format("missing field `{}`", key)};
  return *opt_string(obj, key, false);
}

std::optional<uint64_t> opt_u64(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  // The parser stores 5 as unsigned and -5 as signed, so the integer test after this one catches
  // negative numbers: right type, value out of range. 5.0 and "5" fail as a wrong type, and so
  // does an integer too big for 64 bits, which the parser stores as floating point.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) throw ShapeError{fmt::format("invalid value: {}, expected u64", describe_value(*v))};
  throw ShapeError{fmt::format("invalid type: {}, expected u64", describe_value(*v))};
}

uint64_t req_u64(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (!v) throw ShapeError{fmt::format("missing field `{}`", key)};
  // opt_u64 treats null as absent, so null has to be refused before its result is dereferenced.
  if (v->is_null()) throw ShapeError{"invalid type: null, expected u64"};
  return *opt_u64(obj, key);
}

template <class T, class F>
std::variant<T, std::string> read_shape(std::string_view body, std::string_view record, F&& build) {
  // A ShapeError from the parsing or from build becomes the string alternative; other exceptions
  // pass through. obj ends with this block, so build has to return copies and no pointers into it.
  try {
    json obj = read_object(body, record);
    return build(obj);
  } catch (const ShapeError& e) {
    return e.message;
  }
}

}  // namespace

std::variant<std::vector<RecordValue>, std::string> read_record(std::string_view text, std::string_view record,
                                                                const std::vector<RecordField>& fields) {
  // The result has one entry for each requested field, in the same order, so it can be matched to
  // fields by position. An optional field that is absent or null leaves a default-constructed
  // entry in its place, and keys that were not asked for are ignored.
  return read_shape<std::vector<RecordValue>>(text, record, [&](const json& o) {
    std::vector<RecordValue> out;
    for (const auto& f : fields) {
      if (f.type == RecordField::Type::Text) {
        if (f.required) {
          out.emplace_back(req_string(o, f.key));
        } else if (auto v = opt_string(o, f.key)) {
          out.emplace_back(std::move(*v));
        } else {
          out.emplace_back();
        }
      } else if (f.required) {
        out.emplace_back(req_u64(o, f.key));
      } else if (auto v = opt_u64(o, f.key)) {
        out.emplace_back(*v);
      } else {
        out.emplace_back();
      }
    }
    return out;
  });
}

std::variant<DeviceCode, std::string> read_device_code(std::string_view body) {
  return read_shape<DeviceCode>(body, "DeviceCode", [](const json& o) {
    // Braced initialisers are evaluated from left to right, so when several members are wrong, the
    // first in this list is the one reported.
    return DeviceCode{req_string(o, "device_code"), req_string(o, "user_code"), req_string(o, "verification_uri"),
                      req_u64(o, "expires_in"), req_u64(o, "interval")};
  });
}

std::variant<Tokens, std::string> read_tokens(std::string_view body) {
  return read_shape<Tokens>(body, "Tokens", [](const json& o) {
    Tokens t;
    t.access_token = req_string(o, "access_token");
    // Absent means empty; a null is refused like any other wrong type.
    t.token_type = field(o, "token_type") ? *opt_string(o, "token_type", false) : std::string();
    t.scope = field(o, "scope") ? *opt_string(o, "scope", false) : std::string();
    // For these three, null and a missing key both mean absent, unlike for token_type and scope
    // above.
    t.expires_in = opt_u64(o, "expires_in");
    t.refresh_token = opt_string(o, "refresh_token");
    t.refresh_token_expires_in = opt_u64(o, "refresh_token_expires_in");
    return t;
  });
}

std::variant<UserInfo, std::string> read_user_info(std::string_view body) {
  return read_shape<UserInfo>(body, "UserInfo", [](const json& o) {
    return UserInfo{req_string(o, "login"), opt_string(o, "email"), opt_string(o, "name")};
  });
}

std::variant<OAuthError, std::string> parse_oauth_error(std::string_view body) {
  // Only error is required. A body without it, such as {"access_token":"t"}, gives the string
  // alternative, which the callers take to mean that this is not an OAuth error.
  return read_shape<OAuthError>(body, "OAuthError", [](const json& o) {
    return OAuthError{req_string(o, "error"), opt_string(o, "error_description"), opt_u64(o, "interval")};
  });
}

namespace {

// The checks every OAuth answer goes through: an OAuth error object wins
// whatever the status, then the status, then the expected shape.
template <class T>
T read_oauth_answer(uint16_t status, std::string_view body,
                    std::variant<T, std::string> (*reader)(std::string_view)) {
  // Failing to read an error object, even because of broken JSON, is not a failure yet; the body
  // then goes on to the status and shape checks. GitHub may send an OAuth error with status 200,
  // so testing the status alone would miss it.
  auto err = parse_oauth_error(body);
  if (auto* e = std::get_if<OAuthError>(&err)) throw GithubError::oauth(e->error, e->error_description);
  if (status < 200 || status > 299) throw GithubError::status(status, first_chars(body, 500));
  auto shaped = reader(body);
  if (auto* msg = std::get_if<std::string>(&shaped))
    throw GithubError::parse(fmt::format("{} in {}", *msg, first_chars(body, 200)));
  return std::get<T>(std::move(shaped));
}

}  // namespace

Tokens parse_token_response(uint16_t status, std::string_view body) {
  return read_oauth_answer<Tokens>(status, body, &read_tokens);
}

// ---- HTTPS --------------------------------------------------------------------

class GithubHttpClient {
 public:
  explicit GithubHttpClient(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}
  const std::shared_ptr<asio::ssl::context>& tls() const { return tls_; }

 private:
  // Set up once in github_http_client; exchange builds each connection from it, so its
  // verification settings hold for all of them.
  std::shared_ptr<asio::ssl::context> tls_;
};

HttpClient github_http_client() {
  install_crypto_provider();
  // install_crypto_provider runs before this block, so an exception from it is not rewrapped; one
  // from setting up the context becomes a GithubError.
  try {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    apply_crypto_provider(tls->native_handle());
    // The system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured),
    // never the proxy's own authority.
    tls->set_default_verify_paths();
    // This checks the certificate chain. Matching the certificate to the host name is set for each
    // connection, in exchange.
    tls->set_verify_mode(asio::ssl::verify_peer);
    return std::make_shared<GithubHttpClient>(std::move(tls));
  } catch (const std::exception& e) {
    throw GithubError::http(fmt::format("building the HTTP client: {}", e.what()));
  }
}

namespace {

// Applies to the TCP connect alone; request_timeout replaces it once the connection stands.
constexpr auto connect_timeout = 20s;
constexpr auto request_timeout = 60s;
// GitHub's answers here are a few hundred bytes; a megabyte is plenty.
constexpr uint64_t body_limit_bytes = 1 << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// body is empty only when the status matched head_only_for, so a caller that passes no such status
// may dereference it unchecked.
struct HttpExchange {
  uint16_t status = 0;
  std::optional<std::string> body;  // none when reading stopped at the head
};

// One request on a connection of its own. `head_only_for` stops after the
// head when the status is that one. Throws GithubError (Http).
asio::awaitable<HttpExchange> exchange(const HttpClient& client, http::verb verb, const std::string& url,
                                   const Headers& headers, std::string body, uint16_t head_only_for = 0) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty())
    throw GithubError::http(fmt::format("builder error for url ({}): not an https URL", url));
  const std::string host(parsed->encoded_host());
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  // Returns the error instead of throwing it, so the throw stays visible at each step. The text
  // names the URL and the step, but no headers or body, where tokens and codes travel.
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return GithubError::http(fmt::format("error sending request for url ({}): {}: {}", url, step, ec.message()));
  };
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // The steps below report into this one ec instead of throwing, so it has to be tested before the
  // next step overwrites it.
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver resolver(ex);
  auto addrs = co_await resolver.async_resolve(host, port, tok);
  if (ec) throw fail("resolving " + host, ec);

  beast::ssl_stream<beast::tcp_stream> stream(ex, *client->tls());
  SSL* ssl = stream.native_handle();
  // Both calls have to come before the handshake. The first sends the name, so that the server can
  // choose its certificate; the second has verification compare the certificate with that name.
  // Without the second, a certificate with a valid chain would do for any host.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  beast::get_lowest_layer(stream).expires_after(connect_timeout);
  co_await beast::get_lowest_layer(stream).async_connect(addrs, tok);
  if (ec) throw fail("connecting", ec);
  // From here one deadline covers the whole request and its answer.
  beast::get_lowest_layer(stream).expires_after(request_timeout);
  co_await stream.async_handshake(asio::ssl::stream_base::client, tok);
  if (ec) throw fail("TLS handshake", ec);

  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, github_user_agent);
  // set replaces a field of the same name, so the caller's headers override the two above, and a
  // name given twice keeps its last value.
  for (const auto& [k, v] : headers) req.set(k, v);
  // prepare_payload derives Content-Length from the body, so a POST with an empty body still
  // declares length 0. It has to run after the body is in place.
  if (verb == http::verb::post || !body.empty()) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  co_await http::async_write(stream, req, tok);
  if (ec) throw fail("writing", ec);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A larger answer ends in an error, not in a shortened body.
  parser.body_limit(body_limit_bytes);
  co_await http::async_read_header(stream, buf, parser, tok);
  if (ec) throw fail("reading the answer", ec);
  HttpExchange out;
  out.status = uint16_t(parser.get().result_int());
  if (head_only_for && out.status == head_only_for) co_return out;
  // Reading the head may already have pulled part of the body into buf, so this has to go on with
  // the same buffer and parser.
  co_await http::async_read(stream, buf, parser, tok);
  if (ec) throw GithubError::http(fmt::format("error decoding response body: {}", ec.message()));
  out.body = base::lossy_utf8(parser.get().body());
  co_return out;
}

}  // namespace

asio::awaitable<HttpAnswer> post_form(HttpClient client, std::string url, FormPairs pairs) {
  Headers headers{{"accept", "application/json"}, {"content-type", "application/x-www-form-urlencoded"}};
  HttpExchange x = co_await exchange(client, http::verb::post, url, headers, encode_form(pairs));
  // No head_only_for is passed, so the body is there. Error statuses are returned like others and
  // left for the caller to judge.
  co_return HttpAnswer{x.status, std::move(*x.body)};
}

// Throws GithubError on failure: Http from the exchange itself, or OAuth, Status or Parse from
// reading the answer.
asio::awaitable<DeviceCode> request_device_code(HttpClient client, GithubEndpoints endpoints, std::string client_id,
                                                std::string scope) {
  FormPairs form{{"client_id", std::move(client_id)}, {"scope", std::move(scope)}};
  HttpAnswer a = co_await post_form(client, endpoints.device_code_url, std::move(form));
  co_return read_oauth_answer<DeviceCode>(a.status, a.body, &read_device_code);
}

// Asks once and does not wait; repeating is up to the caller. A GithubError comes back as a
// PollError value and not as an exception, so a polling loop can go by the kind.
asio::awaitable<PollResult> poll_device_token(HttpClient client, GithubEndpoints endpoints, std::string client_id,
                                              std::string device_code) {
  using K = PollError::Kind;
  FormPairs form{{"client_id", std::move(client_id)},
                 {"device_code", std::move(device_code)},
                 {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  HttpAnswer a;
  try {
    a = co_await post_form(client, endpoints.token_url, std::move(form));
  } catch (const GithubError& e) {
    co_return PollError{K::Github, e, std::nullopt};
  }
  // The error codes are looked at before parse_token_response, which would throw a mere
  // authorization_pending as an ordinary OAuth error.
  auto err = parse_oauth_error(a.body);
  if (auto* e = std::get_if<OAuthError>(&err)) {
    if (e->error == "authorization_pending") co_return PollError{K::Pending, std::nullopt, std::nullopt};
    // The interval is handed on only here, and is absent when the answer has none.
    if (e->error == "slow_down") co_return PollError{K::SlowDown, std::nullopt, e->interval};
    if (e->error == "expired_token") co_return PollError{K::Expired, std::nullopt, std::nullopt};
    if (e->error == "access_denied") co_return PollError{K::Denied, std::nullopt, std::nullopt};
    // Other codes keep their code and description inside the GithubError.
    co_return PollError{K::Github, GithubError::oauth(e->error, e->error_description), std::nullopt};
  }
  try {
    co_return parse_token_response(a.status, a.body);
  } catch (const GithubError& e) {
    co_return PollError{K::Github, e, std::nullopt};
  }
}

asio::awaitable<UserInfo> fetch_user(HttpClient client, GithubEndpoints endpoints, std::string access_token) {
  std::string base = endpoints.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The token is only ever in this header; errors name the URL, not it.
  Headers headers{{"accept", "application/vnd.github+json"},
                  {"x-github-api-version", "2022-11-28"},
                  {"authorization", "Bearer " + access_token}};
  // With 401 as head_only_for, a rejected token leaves the body unread and x.body empty. The 401
  // test therefore has to stay ahead of the lines that dereference x.body.
  HttpExchange x = co_await exchange(client, http::verb::get, base + "/user", headers, {}, 401);
  if (x.status == 401) throw GithubError::unauthorized();
  if (x.status < 200 || x.status > 299) throw GithubError::status(x.status, first_chars(*x.body, 500));
  auto user = read_user_info(*x.body);
  if (auto* msg = std::get_if<std::string>(&user)) throw GithubError::parse(*msg);
  co_return std::get<UserInfo>(std::move(user));
}

}  // namespace ferrowlight_ghproxy
