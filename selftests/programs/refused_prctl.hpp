// Seccomp filters that make one prctl option, or whole system calls, fail
// with a chosen errno, as a container's profile or an old kernel would, for
// this process and all it starts; every other call goes through. Linux on
// x86_64 and aarch64 only.
#pragma once

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>
#endif

namespace refused_prctl {

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#ifdef __x86_64__
inline constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
inline constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

inline bool load(std::vector<sock_filter>& program) {
  const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  // Without privileges a filter needs no_new_privs, which a root process
  // dropping to another user keeps as well.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0;
}

// What every filter starts with: another architecture's calls go through,
// and the call's number is loaded.
inline std::vector<sock_filter> by_number() {
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
}

// False, with errno set, when the filter cannot be installed.
inline bool refuse(unsigned option, unsigned error) {
  // Both architectures are little-endian: the first word of args[0] is its
  // low half, which holds the option.
  std::vector<sock_filter> program = by_number();
  program.insert(program.end(), {
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, option, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
  return load(program);
}

// Each call (a SYS_ number) fails with its errno; false, with errno set,
// when the filter cannot be installed.
inline bool refuse_calls(const std::vector<std::pair<long, unsigned>>& calls) {
  std::vector<sock_filter> program = by_number();
  for (const auto& [call, error] : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return load(program);
}
// Call `call` fails with `error` when its first argument is at least `low`
// and below `high` (a descriptor's number, say); false, with errno set,
// when the filter cannot be installed.
inline bool refuse_call_on(long call, unsigned low, unsigned high, unsigned error) {
  std::vector<sock_filter> program = by_number();
  program.insert(program.end(), {
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, high, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
  return load(program);
}
#else
inline bool refuse(unsigned, unsigned) {
  errno = ENOSYS;
  return false;
}
#endif

}  // namespace refused_prctl
