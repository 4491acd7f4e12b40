#pragma once
// The roles of GitHub's hosts: the policy component's table names them.
#include <string_view>

#include "ruletide/github_host.hpp"

namespace ferrowlight_ghproxy {

using GithubHost = ruletide::GithubHost;
inline std::string_view github_host_name(GithubHost role) { return ruletide::host_name(role); }

}  // namespace ferrowlight_ghproxy
