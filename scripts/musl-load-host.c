// A musl process that loads the addon as Node.js would: dlopen with every symbol bound now, so
// a name that musl's libc.so does not export fails here as it would for a user ("Error
// relocating ...: symbol not found"), which no static link shows. Then it registers the module
// in one pretend environment, which starts the runtime's two threads (counted by name), and
// tears that environment down as Node.js would, after which the threads end. The Node-API
// functions registration calls are answered here with opaque handles; every other one is a stub
// (scripts/test-musl.sh generates them) that fails loudly: no read runs, as that would need a
// JavaScript engine.
//
//   musl-load-host ADDON
//
// Linked by hand against musl's libc.so (Zig 0.11 links musl programs statically only), so it
// brings its own entry, as musl's crt1 would.

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*ldso)(void));
int main(int argc, char** argv);

__attribute__((used)) void host_start(long* stack) {
  __libc_start_main((int (*)(int, char**, char**))main, (int)stack[0], (char**)(stack + 1), 0, 0,
                    0);
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call host_start\n"
    "  hlt\n");
#else
#error "the load host has an entry for x86-64 only"
#endif

void ostrel_stub_called(const char* name) {
  fprintf(stderr, "musl-load-host: the addon called %s, which this host does not provide\n", name);
  abort();
}

// The pretend environment: handles are addresses of this byte, never looked into.
static char handle;
#define HANDLE ((void*)&handle)
static const char* exported_name;
static void (*cleanup_hook)(void*);
static void* cleanup_argument;
static void* instance_data;
static void (*instance_finalizer)(void*, void*, void*);

int napi_create_function(void* env, const char* name, size_t length, void* callback, void* data,
                         void** result) {
  (void)env, (void)name, (void)length, (void)callback, (void)data;
  *result = HANDLE;
  return 0;
}
int napi_set_named_property(void* env, void* object, const char* name, void* value) {
  (void)env, (void)object, (void)value;
  exported_name = name;
  return 0;
}
int napi_get_global(void* env, void** result) {
  (void)env;
  *result = HANDLE;
  return 0;
}
int napi_get_named_property(void* env, void* object, const char* name, void** result) {
  (void)env, (void)object, (void)name;
  *result = HANDLE;
  return 0;
}
int napi_new_instance(void* env, void* constructor, size_t argc, void** argv, void** result) {
  (void)env, (void)constructor, (void)argc, (void)argv;
  *result = HANDLE;
  return 0;
}
int napi_create_reference(void* env, void* value, unsigned count, void** result) {
  (void)env, (void)value, (void)count;
  *result = HANDLE;
  return 0;
}
int napi_delete_reference(void* env, void* reference) {
  (void)env, (void)reference;
  return 0;
}
int napi_set_instance_data(void* env, void* data, void (*finalizer)(void*, void*, void*),
                           void* hint) {
  (void)env, (void)hint;
  instance_data = data;
  instance_finalizer = finalizer;
  return 0;
}
int napi_add_env_cleanup_hook(void* env, void (*hook)(void*), void* argument) {
  (void)env;
  cleanup_hook = hook;
  cleanup_argument = argument;
  return 0;
}

// Threads of this process named `name`.
static int threads_named(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  struct dirent* entry;
  while ((entry = readdir(tasks))) {
    if (entry->d_name[0] == '.') continue;
    char path[64], comm[32] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
    FILE* file = fopen(path, "r");
    if (!file) continue;
    if (fgets(comm, sizeof comm, file)) comm[strcspn(comm, "\n")] = '\0';
    fclose(file);
    if (strcmp(comm, name) == 0) count++;
  }
  closedir(tasks);
  return count;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: musl-load-host ADDON\n");
    return 2;
  }
  void* addon = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!addon) {
    fprintf(stderr, "musl-load-host: %s\n", dlerror());
    return 1;
  }
  void* (*register_module)(void*, void*) =
      (void* (*)(void*, void*))dlsym(addon, "napi_register_module_v1");
  if (!register_module) {
    fprintf(stderr, "musl-load-host: %s has no napi_register_module_v1\n", argv[1]);
    return 1;
  }
  void* exports = HANDLE;
  if (register_module(HANDLE, exports) != exports || !exported_name ||
      strcmp(exported_name, "readWorktreeState") != 0 || !cleanup_hook) {
    fprintf(stderr,
            "musl-load-host: registration did not export readWorktreeState and a cleanup hook\n");
    return 1;
  }
  const int workers = threads_named("ostrel-git");
  if (workers != 2) {
    fprintf(stderr, "musl-load-host: %d threads named ostrel-git after registration, not 2\n",
            workers);
    return 1;
  }
  // Teardown as Node.js does it: the cleanup hooks, then the instance data's finaliser.
  cleanup_hook(cleanup_argument);
  if (instance_finalizer) instance_finalizer(HANDLE, instance_data, NULL);
  // The runtime shuts down without waiting for its threads: give them a bounded while.
  int left = threads_named("ostrel-git");
  for (int tries = 0; left > 0 && tries < 1000; tries++) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
    left = threads_named("ostrel-git");
  }
  if (left != 0) {
    fprintf(stderr, "musl-load-host: %d ostrel-git threads still running 10 s after teardown\n",
            left);
    return 1;
  }
  printf(
      "musl-load-host: %s loaded in a musl process, registered, ran 2 ostrel-git threads, "
      "tore down\n",
      argv[1]);
  return 0;
}
