// A seccomp filter that makes chosen system calls fail with a chosen errno,
// as a container's profile or an old kernel would, for this process and all
// it starts; a call may be refused only for some values of its arguments
// (a flag), so that one use of it fails and the others go through, or
// handed to a SIGSYS handler instead. Linux on x86_64 and aarch64 only.
#pragma once

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#endif

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace refused_calls {

// A call is refused when each condition holds: the low word of argument
// `arg`, masked by `mask`, is `value`.
struct Condition {
  unsigned arg;
  std::uint32_t mask;
  std::uint32_t value;
};

struct Refusal {
  long call;       // the system call's number (SYS_...)
  unsigned error;  // the errno it fails with
  std::vector<Condition> when = {};
  // Instead of failing, the call raises SIGSYS, whose handler stands in
  // for it (sets its result); the call itself is not made.
  bool trap = false;
};

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
// False, with errno set, when the filter cannot be installed (qemu-user
// takes none).
inline bool refuse(const std::vector<Refusal>& refusals) {
#ifdef __x86_64__
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Refusal& r : refusals) {
    // Each jump that fails goes past this refusal's own instructions to
    // the next one's.
    auto past = static_cast<unsigned char>(1 + 3 * r.when.size());
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.call), 0, past));
    for (const Condition& c : r.when) {
      past = static_cast<unsigned char>(past - 3);
      // Both architectures are little-endian: an argument's first word is
      // its low half.
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * c.arg)));
      program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, c.mask));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c.value, 0, past));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, r.trap ? SECCOMP_RET_TRAP : SECCOMP_RET_ERRNO | (r.error & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  // Without privileges a filter needs no_new_privs, which a root process
  // dropping to another user keeps as well.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0;
}

// Makes prctl fail for one option alone.
inline bool refuse_prctl(unsigned option, unsigned error) {
  return refuse({{SYS_prctl, error, {{0, 0xFFFFFFFFU, option}}}});
}

// Makes a whole system call fail.
inline bool refuse_call(long call, unsigned error) { return refuse({{call, error}}); }

// Makes each whole call (a SYS_ number) fail with its errno.
inline bool refuse_calls(const std::vector<std::pair<long, unsigned>>& calls) {
  std::vector<Refusal> refusals;
  for (const auto& [call, error] : calls) refusals.push_back({call, error});
  return refuse(refusals);
}

// Makes `call` fail with `error` where its first argument's low word is in
// [low, high), as for a range of descriptors.
inline bool refuse_call_on(long call, unsigned low, unsigned high, unsigned error) {
#ifdef __x86_64__
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, high, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0;
}
#else
inline bool refuse(const std::vector<Refusal>&) {
  errno = ENOSYS;
  return false;
}

inline bool refuse_prctl(unsigned, unsigned) {
  errno = ENOSYS;
  return false;
}

inline bool refuse_call(long, unsigned) {
  errno = ENOSYS;
  return false;
}

inline bool refuse_calls(const std::vector<std::pair<long, unsigned>>&) {
  errno = ENOSYS;
  return false;
}

inline bool refuse_call_on(long, unsigned, unsigned, unsigned) {
  errno = ENOSYS;
  return false;
}
#endif

}  // namespace refused_calls
