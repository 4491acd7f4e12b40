#pragma once
// The daemon machines enrolled on this client: the ssh_config stanzas that
// enrolment left under ~/.ssh/ferrowlight, read back. Only reads.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zezozuzizovu::ssh {

struct EnrolledMachine {
  std::string name;
  std::string host_name;
  std::string user = "cc";
  std::filesystem::path identity_file;
  std::filesystem::path certificate_file;
};

std::filesystem::path expand_tilde(std::string_view path);
std::vector<std::filesystem::path> list_enrolled_machines();
std::vector<EnrolledMachine> read_machine_config(const std::filesystem::path& file);
std::filesystem::path find_matching_key(const EnrolledMachine& machine);
// The word as one word of a control-mode command line; a carriage return,
// which no quoting carries, is refused.
std::string quote_arg(std::string_view word);

}  // namespace zezozuzizovu::ssh
