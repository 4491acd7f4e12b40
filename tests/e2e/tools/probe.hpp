#pragma once
// Pieces of fl-probe shared by its two halves.
#include <string>
#include <vector>

namespace zezozuzizovu::probe {

// `fl-probe pipe SOCK MODE HOST PORT ...`; the exit status.
int pipe_main(const std::vector<std::string>& args);

}  // namespace zezozuzizovu::probe
