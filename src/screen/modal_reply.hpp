#pragma once
// The prompts' state as a client's replies change it.
#include "proto/reply.hpp"
#include "screen/modal.hpp"

namespace zezozuzizovu {

// As for a pushed ViewerMessage; replies of other kinds change nothing.
bool update_modal_state(ModalState& state, const ferrowlight_proto::Reply& event);

}  // namespace zezozuzizovu
