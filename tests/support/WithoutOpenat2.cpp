// without-openat2 PROGRAM ARGS...: runs PROGRAM as on a kernel older than openat(2)'s successor
// openat2(2) (Linux 5.6): a seccomp filter answers every openat2 call with ENOSYS, as such a
// kernel does, and lets every other call through. For tests of the code that falls back when
// openat2 is missing; the filter holds for PROGRAM and everything it starts.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define ARCHITECTURE AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARCHITECTURE AUDIT_ARCH_AARCH64
#else
#error "without-openat2 knows the seccomp architecture of x86-64 and AArch64 only"
#endif

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fputs("usage: without-openat2 PROGRAM ARGS...\n", stderr);
    return 2;
  }
  sock_filter Filter[] = {
      // A call made under another architecture's numbers is refused outright.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCHITECTURE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog Program{static_cast<unsigned short>(sizeof Filter / sizeof Filter[0]), Filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program) != 0) {
    std::fprintf(stderr, "without-openat2: cannot install the filter: %s\n", std::strerror(errno));
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "without-openat2: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
