// Keeps the portable build's glibc needs at 2.28.
//
// The addon is built against a newer glibc and links libstdc++ statically, so both its own
// objects and libstdc++'s refer to whatever each symbol's newest version is. glibc 2.34 moved
// libpthread into libc under new versions, 2.32 and 2.33 added __libc_single_threaded and a real
// stat(), and 2.36 added arc4random (std::random_device). Hidden definitions of those names here
// win over libc at link time: each forwards to a version that glibc 2.28 already had, or does the
// work itself. The definitions stay out of the dynamic symbol table (hidden visibility, and the
// version script exports only the module entry), so nothing else in the process sees them.
//
// Built only into the portable (prebuilt) binaries; a source build links against the glibc it
// runs on and needs none of this.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__x86_64__)
#define OSTREL_GLIBC_BASE "GLIBC_2.2.5"
#define OSTREL_GLIBC_SETNAME "GLIBC_2.12"
#elif defined(__aarch64__)
#define OSTREL_GLIBC_BASE "GLIBC_2.17"
#define OSTREL_GLIBC_SETNAME "GLIBC_2.17"
#else
#error "no glibc symbol versions known for this architecture"
#endif

#define OSTREL_HIDDEN __attribute__((visibility("hidden")))

// Defines `name` to call the libc symbol `name`@`version`, reached through the alias
// ostrel_old_`name` that .symver binds to that version.
#define OSTREL_FORWARD(version, result, name, params, args)                    \
  extern "C" result ostrel_old_##name params;                                  \
  __asm__(".symver ostrel_old_" #name ", " #name "@" version);                 \
  extern "C" OSTREL_HIDDEN result name params { return ostrel_old_##name args; }

struct stat;

OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_create,
               (pthread_t * thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg),
               (thread, attr, start, arg))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_join, (pthread_t thread, void** value), (thread, value))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_detach, (pthread_t thread), (thread))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_once, (pthread_once_t * once, void (*init)()), (once, init))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)),
               (key, destroy))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_key_delete, (pthread_key_t key), (key))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, void*, pthread_getspecific, (pthread_key_t key), (key))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_setspecific, (pthread_key_t key, const void* value),
               (key, value))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_rwlock_unlock, (pthread_rwlock_t * lock), (lock))
OSTREL_FORWARD(OSTREL_GLIBC_BASE, int, pthread_sigmask, (int how, const sigset_t* set, sigset_t* old),
               (how, set, old))
OSTREL_FORWARD(OSTREL_GLIBC_SETNAME, int, pthread_setname_np, (pthread_t thread, const char* name),
               (thread, name))

// libstdc++ skips atomic reference counting while this is set. Never setting it keeps the
// atomics on, which is always correct.
extern "C" {
OSTREL_HIDDEN char __libc_single_threaded = 0;
}

// Before 2.33 stat() was an inline wrapper around __xstat; the kernel call is the same on both
// architectures, and glibc's struct stat is the kernel's there.
extern "C" OSTREL_HIDDEN int stat(const char* path, struct stat* info) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, info, 0));
}

extern "C" OSTREL_HIDDEN int lstat(const char* path, struct stat* info) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW));
}

extern "C" OSTREL_HIDDEN int fstat(int fd, struct stat* info) {
  return static_cast<int>(syscall(SYS_fstat, fd, info));
}

// Like glibc's own, ends the process when the kernel gives no randomness: std::random_device
// has no way to report it, and the kernel floor (getrandom since 3.17) makes it unreachable.
extern "C" OSTREL_HIDDEN uint32_t arc4random() {
  uint32_t value;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  while (filled < sizeof value) {
    long got = syscall(SYS_getrandom, bytes + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (errno != EINTR) {
      __builtin_trap();
    }
  }
  return value;
}
