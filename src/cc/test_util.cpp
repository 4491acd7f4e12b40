#include "cc/test_util.hpp"

#include "proto/session_info.hpp"

namespace zezozuzizovu::testing {

CcRig::~CcRig() {
  client_.reset();
  if (done_.valid()) done_.wait_for(5s);
  for (auto& f : others_) f.wait_for(5s);
  for (const auto& s : ctx_->registry->list_session_infos()) ctx_->registry->kill_session(s.id);
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

uint64_t CcRig::new_session(std::vector<std::string> argv) {
  return registry().create_session(argv, 80, 24, std::nullopt, {}).id;
}

}  // namespace zezozuzizovu::testing
