#pragma once
// Request bodies that say what a request does: content decoding, a push's
// command list, a Git LFS batch request.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ruletide/budget.hpp"
#include "ruletide/map.hpp"

namespace ruletide {

// Decoded bodies larger than this are refused: a few kilobytes of gzip could
// otherwise fill the component's memory.
inline constexpr size_t max_decoded_body = 8u << 20;

// The body to read, after the request's content-encoding (identity, gzip or
// x-gzip); an unsupported encoding or an oversized result is Invalid.
std::variant<std::string, Invalid> decode_body(const std::vector<std::pair<std::string, std::string>>& headers,
                                               std::string_view body, const Budget& budget);

struct RefUpdate {
  std::string old_id;
  std::string new_id;
  std::string ref;
};

// The ref updates of a push's command list, up to its flush packet.
std::variant<std::vector<RefUpdate>, Invalid> read_command_list(std::string_view body);

Mapping map_receive_pack(const Params& params, const RequestContext& ctx, std::string_view body);
Mapping map_lfs_batch(const Params& params, const RequestContext& ctx, std::string_view body,
                      const Budget& budget);

}  // namespace ruletide
