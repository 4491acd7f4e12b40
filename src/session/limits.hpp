#pragma once
// What the daemon's sessions may take: the size of their texts and the
// memory of their screens.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/fwd.hpp"

namespace zezozuzizovu {

// Titles, commands, folders and client names are cut to this where they
// enter (a program's OSC title, a rename, a start's arguments), so one
// session can never make the session list too big to send.
inline constexpr size_t max_session_text_bytes = 4096;
// What every session's texts together may take in one session list; the
// rest of a frame is left to the list's structure.
inline constexpr size_t session_list_text_budget = 512 * 1024;

// The list with each session's texts cut evenly, so that together they
// take at most `budget` bytes.
void fit_session_texts(std::vector<ferrowlight_proto::SessionInfo>& list,
                       size_t budget = session_list_text_budget);

// Sets the memory budget of every session's screens and scrollback: a
// quarter of the machine's memory. Returns it in bytes.
uint64_t set_session_memory_budget();

}  // namespace zezozuzizovu
