// Built apart from the rest of the program: the executables link the copy
// with the configured ids, the tests one with made-up ids.
#include "github/apps.hpp"

#include "base/error.hpp"

#ifndef FERROWLIGHT_GITHUB_CLIENT_ID
#define FERROWLIGHT_GITHUB_CLIENT_ID ""
#endif
#ifndef FERROWLIGHT_GITHUB_DANGEROUS_CLIENT_ID
#define FERROWLIGHT_GITHUB_DANGEROUS_CLIENT_ID ""
#endif

namespace zezozuzizovu {

const LoginApp& standard_app() {
  static const LoginApp app{FERROWLIGHT_GITHUB_CLIENT_ID, "standard", "standard"};
  return app;
}

const LoginApp& dangerous_app() {
  static const LoginApp app{FERROWLIGHT_GITHUB_DANGEROUS_CLIENT_ID, "DANGEROUS: can create repositories", "dangerous"};
  return app;
}

std::string_view require_client_id(const LoginApp& app) {
  if (!app.client_id.empty()) return app.client_id;
  const bool dangerous = &app == &dangerous_app();
  throw base::errorf(
      "this build has no OAuth client id for the {} GitHub app: register an OAuth app with the device flow enabled "
      "on GitHub and configure the build with -D{}=<client id>",
      dangerous ? "repository-creating" : "standard",
      dangerous ? "FERROWLIGHT_GITHUB_DANGEROUS_CLIENT_ID" : "FERROWLIGHT_GITHUB_CLIENT_ID");
}

}  // namespace zezozuzizovu
