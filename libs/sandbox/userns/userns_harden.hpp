#pragma once
// What a sandbox's payload (and a command joined to it) runs without: the
// capabilities that reach past its own namespaces, new privileges, and, for
// a caller that is the host's root, files with set-user-id or set-group-id
// modes. Plain system calls, fit for the launcher's forked processes.

namespace ferrowlight_sandbox::userns {

// True when our user id is 0 and our user namespace maps it to 0 of the
// namespace that holds it: a sandbox started here would write files as the
// host's root (the daemon's outer sandbox maps a root caller to itself).
bool runs_as_parent_root();

// In the process about to execute the payload: no new privileges, a
// capability bounding set of only what acts on the sandbox's own files and
// processes, no inheritable capabilities, and with `refuse_set_id` a
// seccomp filter that refuses every set-id mode. Failures end the process.
void harden_payload(bool refuse_set_id);

}  // namespace ferrowlight_sandbox::userns
