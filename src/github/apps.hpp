#pragma once
// The two GitHub apps a login can use. Their OAuth client ids are build
// settings; a build without them cannot log in and says how to set them.
#include <string_view>

namespace zezozuzizovu {

struct LoginApp {
  std::string_view client_id;
  // The label the command-line login prints.
  std::string_view label;
  // The word in `github status` and in the daemon's login line.
  std::string_view permissions;
};

const LoginApp& standard_app();
// The app whose tokens may create repositories.
const LoginApp& dangerous_app();
inline const LoginApp& login_app(bool dangerous) { return dangerous ? dangerous_app() : standard_app(); }

// The app's client id; throws a clear error when this build has none.
std::string_view require_client_id(const LoginApp& app);

}  // namespace zezozuzizovu
