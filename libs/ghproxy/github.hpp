#pragma once
// The program's own small client of GitHub: the OAuth device flow, the
// token request a refresh makes, and the user lookup that checks a token.
// Stateless; callers own the polling loop and its clock.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace ferrowlight_ghproxy {

// One error type for every failure here; what() is the display text.
class GithubError : public base::Error {
 public:
  enum class Kind { Http, OAuth, Status, Unauthorized, Parse };

  static GithubError http(std::string_view message);
  static GithubError oauth(std::string code, std::optional<std::string> description);
  static GithubError status(uint16_t status, std::string body);
  static GithubError unauthorized();
  static GithubError parse(std::string message);

  Kind kind() const { return kind_; }
  uint16_t http_status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& code() const { return code_; }
  const std::optional<std::string>& description() const { return description_; }
  // Names the variant and its fields, for debugging output.
  std::string debug() const;

 private:
  GithubError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
  uint16_t status_ = 0;
  std::string body_;
  std::string code_;
  std::optional<std::string> description_;
};

struct GithubEndpoints {
  std::string device_code_url;
  std::string token_url;
  std::string api_base;
  static GithubEndpoints github();
};

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  uint64_t expires_in = 0;
  uint64_t interval = 0;
};

struct Tokens {
  std::string access_token;
  std::string token_type;
  std::string scope;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> refresh_token_expires_in;
};

struct UserInfo {
  std::string login;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct OAuthError {
  std::string error;
  std::optional<std::string> error_description;
  std::optional<uint64_t> interval;
};

// The non-token results of one token poll.
struct PollError {
  enum class Kind { Github, Pending, SlowDown, Expired, Denied };
  Kind kind = Kind::Pending;
  std::optional<GithubError> error;  // Github only
  std::optional<uint64_t> interval;  // SlowDown only, when GitHub sent one
};
using PollResult = std::variant<Tokens, PollError>;

using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
};

// HTTPS with the servers checked against the system's trusted roots.
class GithubHttpClient;
using HttpClient = std::shared_ptr<GithubHttpClient>;

inline constexpr std::string_view github_user_agent = "ferrowlight/0.0.1";

// Throws GithubError (Http) when the TLS settings cannot be made.
HttpClient github_http_client();

std::string encode_form(const FormPairs& pairs);
// Throws GithubError (Http).
boost::asio::awaitable<HttpAnswer> post_form(HttpClient client, std::string url, FormPairs pairs);
// Throw GithubError.
boost::asio::awaitable<DeviceCode> request_device_code(HttpClient client, GithubEndpoints endpoints,
                                                       std::string client_id, std::string scope);
boost::asio::awaitable<PollResult> poll_device_token(HttpClient client, GithubEndpoints endpoints,
                                                     std::string client_id, std::string device_code);
Tokens parse_token_response(uint16_t status, std::string_view body);
// The JSON reader's message when the body is no OAuth error object.
std::variant<OAuthError, std::string> parse_oauth_error(std::string_view body);
boost::asio::awaitable<UserInfo> fetch_user(HttpClient client, GithubEndpoints endpoints, std::string access_token);

// The shapes alone, for callers that hold a body already. The error is
// the JSON reader's message.
std::variant<DeviceCode, std::string> read_device_code(std::string_view body);
std::variant<Tokens, std::string> read_tokens(std::string_view body);
std::variant<UserInfo, std::string> read_user_info(std::string_view body);

// A flat JSON record read as strictly as GitHub's answers: keys listed
// twice, missing required keys and wrong types are refused; null reads as
// absent for optional keys; unknown keys are ignored.
struct RecordField {
  enum class Type { Text, U64 };
  std::string_view key;
  Type type;
  bool required;
};
using RecordValue = std::variant<std::monostate, std::string, uint64_t>;
// The values in the order of `fields`, or the JSON reader's message.
std::variant<std::vector<RecordValue>, std::string> read_record(std::string_view text, std::string_view record,
                                                                const std::vector<RecordField>& fields);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, size_t n);

}  // namespace ferrowlight_ghproxy
