// Valgrind 3.19 knows neither pidfd_open nor pidfd_send_signal, and the addon awaits every
// git through a pidfd. Built twice by scripts/valgrind.sh:
//   -DPIDFD_HELPER  a helper that runs outside valgrind, listens on a unix socket, opens a
//                   pidfd for each pid it is sent and passes the descriptor back;
//   otherwise       a library preloaded into the process under valgrind whose syscall()
//                   asks the helper for pidfds (socket path in OSTREL_PIDFD_SOCKET) and sends
//                   signals by the pid that the pidfd's fdinfo names. Every other system
//                   call goes to the C library.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef PIDFD_HELPER

static int answer(int connection, pid_t pid) {
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  int error = fd < 0 ? errno : 0;
  char control[CMSG_SPACE(sizeof(int))];
  struct iovec data = {&error, sizeof error};
  struct msghdr message = {.msg_iov = &data, .msg_iovlen = 1};
  if (fd >= 0) {
    memset(control, 0, sizeof control);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t sent = sendmsg(connection, &message, MSG_NOSIGNAL);
  if (fd >= 0) close(fd);
  return sent == (ssize_t)sizeof error ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    perror("pidfd helper");
    return 1;
  }
  for (;;) {
    int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (connection < 0) continue;
    pid_t pid;
    while (read(connection, &pid, sizeof pid) == sizeof pid && answer(connection, pid) == 0) {
    }
    close(connection);
  }
}

#else

#include <dlfcn.h>
#include <pthread.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int helper = -1;

static long fail(int error) {
  errno = error;
  return -1;
}

static long pidfd_from_helper(pid_t pid) {
  pthread_mutex_lock(&lock);
  if (helper < 0) {
    const char* path = getenv("OSTREL_PIDFD_SOCKET");
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path ? path : "");
    helper = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (helper >= 0 && connect(helper, (struct sockaddr*)&address, sizeof address) != 0) {
      close(helper);
      helper = -1;
    }
  }
  int error = ENOSYS, fd = -1;
  char control[CMSG_SPACE(sizeof(int))];
  struct iovec data = {&error, sizeof error};
  struct msghdr message = {
      .msg_iov = &data, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  if (helper >= 0 && write(helper, &pid, sizeof pid) == sizeof pid &&
      recvmsg(helper, &message, MSG_CMSG_CLOEXEC) == (ssize_t)sizeof error && error == 0) {
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header != NULL && header->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  pthread_mutex_unlock(&lock);
  return fd >= 0 ? fd : fail(error ? error : EIO);
}

static long signal_through_fdinfo(int pidfd, int signal) {
  char path[64], line[128];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  FILE* info = fopen(path, "re");
  if (info == NULL) return fail(EBADF);
  long pid = 0;
  while (fgets(line, sizeof line, info) != NULL) {
    if (strncmp(line, "Pid:", 4) == 0) pid = strtol(line + 4, NULL, 10);
  }
  fclose(info);
  if (pid <= 0) return fail(ESRCH);  // 0: not a pidfd; -1: the process has been reaped
  return kill((pid_t)pid, signal);
}

long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(list, long);
  va_end(list);
  if (number == SYS_pidfd_open) return a[1] == 0 ? pidfd_from_helper((pid_t)a[0]) : fail(EINVAL);
  if (number == SYS_pidfd_send_signal) {
    return a[2] == 0 && a[3] == 0 ? signal_through_fdinfo((int)a[0], (int)a[1]) : fail(EINVAL);
  }
  static long (*next)(long, ...);
  if (next == NULL) next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

#endif
