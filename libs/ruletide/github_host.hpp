#pragma once
// GitHub's hosts, by the role each plays.
#include <string_view>

namespace ruletide {

// The roles of GitHub's hosts and their names.
enum class GithubHost { Web, Api, Uploads, Codeload, Objects, Raw, Gist };
std::string_view host_name(GithubHost role);
// The `Site` entity's id: the web host, whichever host a request addressed.
inline constexpr std::string_view site_id = "github.com";

}  // namespace ruletide
