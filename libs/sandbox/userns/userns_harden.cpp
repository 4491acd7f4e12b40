#include "sandbox/userns/userns_harden.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "sandbox/userns/userns_common.hpp"

namespace ferrowlight_sandbox::userns {

namespace {

// Capabilities that act only on what the sandbox's user namespace owns or
// maps: its files, its processes, its ids. Everything else (mounting,
// file capabilities, keeping set-id bits, the kernel's settings) goes.
constexpr int kept_count[] = {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_KILL,
                         CAP_SETGID, CAP_SETUID,     CAP_SETPCAP,         CAP_SYS_CHROOT};

bool kept(int cap) {
  for (int k : kept_count)
    if (k == cap) return true;
  return false;
}

// fchmodat2 is newer than the library's tables; its number is the same on
// every architecture that has it.
constexpr int sys_fchmodat2 = 452;

void add_rule(scmp_filter_ctx ctx, uint32_t action, int nr, std::initializer_list<scmp_arg_cmp> args) {
  const int rc = seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()), args.begin());
  USERNS_CHECK_ERRNO(rc == 0, -rc);
}

// Like systemd's RestrictSUIDSGID=: every call that sets a file's mode is
// refused when the mode holds a set-id bit. openat2 carries its mode in
// memory a filter cannot read, and io_uring opens files past the filter:
// both are refused as missing, so libraries fall back to the calls above.
void refuse_set_id_modes() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  USERNS_CHECK_ERRNO(ctx != nullptr, ENOMEM);
#if defined(__x86_64__)
  // 32-bit programs of the image reach the same calls through other numbers.
  for (const uint32_t arch : std::initializer_list<uint32_t>{SCMP_ARCH_X86, SCMP_ARCH_X32}) {
    const int rc = seccomp_arch_add(ctx, arch);
    USERNS_CHECK_ERRNO(rc == 0 || rc == -EEXIST, -rc);
  }
#endif
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  for (const scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
    auto mode = [bit](unsigned arg) { return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, bit, bit}; };
    add_rule(ctx, refuse, SCMP_SYS(chmod), {mode(1)});
    add_rule(ctx, refuse, SCMP_SYS(fchmod), {mode(1)});
    add_rule(ctx, refuse, SCMP_SYS(fchmodat), {mode(2)});
    add_rule(ctx, refuse, SCMP_SYS(mkdir), {mode(1)});
    add_rule(ctx, refuse, SCMP_SYS(mkdirat), {mode(2)});
    add_rule(ctx, refuse, SCMP_SYS(mknod), {mode(1)});
    add_rule(ctx, refuse, SCMP_SYS(mknodat), {mode(2)});
    add_rule(ctx, refuse, SCMP_SYS(creat), {mode(1)});
    for (const scmp_datum_t create : {scmp_datum_t{O_CREAT}, scmp_datum_t{O_TMPFILE}}) {
      add_rule(ctx, refuse, SCMP_SYS(open), {scmp_arg_cmp{1, SCMP_CMP_MASKED_EQ, create, create}, mode(2)});
      add_rule(ctx, refuse, SCMP_SYS(openat), {scmp_arg_cmp{2, SCMP_CMP_MASKED_EQ, create, create}, mode(3)});
    }
  }
  add_rule(ctx, SCMP_ACT_ERRNO(ENOSYS), sys_fchmodat2, {});
  add_rule(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), {});
  add_rule(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), {});
  const int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  USERNS_CHECK_ERRNO(rc == 0, -rc);
}

}  // namespace

bool runs_as_parent_root() {
  if (geteuid() != 0) return false;
  FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return true;  // cannot tell: take the strict side
  bool root = false;
  long long inside = 0, outside = 0, count = 0;
  while (std::fscanf(map, "%lld %lld %lld", &inside, &outside, &count) == 3)
    if (inside == 0 && count > 0) root = outside == 0;
  std::fclose(map);
  return root;
}

void harden_payload(bool refuse_set_id) {
  USERNS_CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (kept(cap)) continue;
    // A capability this kernel does not know is not there to drop.
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) USERNS_CHECK(errno == EINVAL);
  }
  // A root payload's permitted set after exec is the bounding set joined
  // with the inheritable one: that one must be empty too.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  USERNS_CHECK(syscall(SYS_capget, &header, data) == 0);
  data[0].inheritable = data[1].inheritable = 0;
  USERNS_CHECK(syscall(SYS_capset, &header, data) == 0);
  if (refuse_set_id) refuse_set_id_modes();
}

}  // namespace ferrowlight_sandbox::userns
