#include "git_runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "runtime/runtime.h"

namespace ostrel {
namespace {

runtime::RuntimeSettings git_runtime_settings() {
  return runtime::RuntimeSettings{2, "ostrel-git"};
}

struct GitRuntimeState {
  // Built at load; taken by the first registration.
  std::unique_ptr<runtime::Runtime> installed;

  // Write side at start and shutdown, read side at every submission.
  std::shared_mutex running_lock;
  std::unique_ptr<runtime::Runtime> running;
  // Under running_lock: shutdowns of a last environment still under way, which the exit
  // waits for; and whether the exit has shut everything down, after which nothing starts.
  unsigned stopping = 0;
  std::condition_variable_any stopped;
  bool exited = false;

  std::atomic<std::uint64_t> environment_count{0};

  std::mutex registration_lock;
  std::condition_variable first_registration_done;
  bool first_registration_running = false;

  std::atomic<std::uintptr_t> registration_number{0};

  std::once_flag exit_once;
};

// Never destroyed: the exit may run on one thread (quick_exit may be called from any) while
// others still submit, register or leave, and each of them must find the locks alive.
GitRuntimeState& state() {
  static GitRuntimeState& instance = *new GitRuntimeState;
  return instance;
}

// The one shutdown for the process's end, whether it leaves through exit() (Node.js's
// process.exit() runs no cleanup hooks) or quick_exit() (Bun's, which runs only at_quick_exit
// handlers): without it the tasks are never destroyed, so nothing kills what git started.
// The first caller shuts down; a second, on any thread, waits for that and does nothing.
void shut_down_for_exit() noexcept {
  GitRuntimeState& shared = state();
  std::call_once(shared.exit_once, [&shared] {
    std::unique_ptr<runtime::Runtime> installed;
    std::unique_ptr<runtime::Runtime> running;
    {
      std::unique_lock lock(shared.running_lock);
      shared.exited = true;
      installed = std::move(shared.installed);
      running = std::move(shared.running);
      // A last environment's shutdown on another thread has the tasks of its runtime.
      shared.stopped.wait(lock, [&shared] { return shared.stopping == 0; });
    }
    if (running) running->shutdown();
    if (installed) installed->shutdown();
  });
}

// Built with all its workers, or not at all: a runtime short of workers would take reads
// and run none of them.
Result<std::unique_ptr<runtime::Runtime>, std::error_code> build_git_runtime() {
  auto created = runtime::Runtime::create(git_runtime_settings());
  if (!created) return created.error();
  std::unique_ptr<runtime::Runtime> runtime = std::move(created).value();
  if (std::error_code error = runtime->start()) return error;
  return runtime;
}

void install_git_runtime() {
  auto built = build_git_runtime();
  if (!built) {
    std::fprintf(stderr, "Create Ostrel Git runtime failed: %s\n",
                 built.error().message().c_str());
    std::abort();
  }
  state().installed = std::move(built).value();
}

std::once_flag load_once;

struct LoadTimeInitialiser {
  LoadTimeInitialiser() {
    std::call_once(load_once, install_git_runtime);
#if OSTREL_HAVE_AT_QUICK_EXIT
    // Fails only past 32 handlers; the runtime then goes down with the process as before.
    static_cast<void>(std::at_quick_exit(shut_down_for_exit));
#endif
  }
  // Runs at exit(), after the destructors of the statics made later: the tasks' own
  // destructors need none of them (the core keeps none).
  ~LoadTimeInitialiser() {
    shut_down_for_exit();
  }
};

const LoadTimeInitialiser load_time_initialiser;

}  // namespace

EnvironmentRegistration::EnvironmentRegistration() {
  GitRuntimeState& shared = state();
  std::unique_lock lock(shared.registration_lock);
  if (shared.environment_count.fetch_add(1) == 0) {
    first_ = true;
    shared.first_registration_running = true;
    return;
  }
  shared.first_registration_done.wait(lock, [&] { return !shared.first_registration_running; });
}

EnvironmentRegistration::~EnvironmentRegistration() {
  if (!first_) return;
  GitRuntimeState& shared = state();
  {
    std::lock_guard lock(shared.registration_lock);
    shared.first_registration_running = false;
  }
  shared.first_registration_done.notify_all();
}

std::error_code start_git_runtime() {
  GitRuntimeState& shared = state();
  std::unique_lock lock(shared.running_lock);
  if (shared.running) return {};
  // The process is ending: a runtime started now would have no one to shut it down.
  if (shared.exited) return std::make_error_code(std::errc::operation_canceled);
  std::unique_ptr<runtime::Runtime> runtime = std::move(shared.installed);
  if (!runtime) {
    auto built = build_git_runtime();
    if (!built) return built.error();
    runtime = std::move(built).value();
  }
  shared.running = std::move(runtime);
  return {};
}

void leave_git_runtime() {
  GitRuntimeState& shared = state();
  if (shared.environment_count.fetch_sub(1) != 1) return;
  std::unique_ptr<runtime::Runtime> stopping;
  {
    std::unique_lock lock(shared.running_lock);
    // A registration may have counted itself in since; it then keeps this runtime.
    if (shared.environment_count.load() == 0) stopping = std::move(shared.running);
    if (!stopping) return;
    ++shared.stopping;
  }
  stopping->shutdown();
  {
    std::unique_lock lock(shared.running_lock);
    --shared.stopping;
  }
  shared.stopped.notify_all();
}

bool spawn_on_git_runtime(runtime::Task<void> task) {
  GitRuntimeState& shared = state();
  std::shared_lock lock(shared.running_lock);
  if (!shared.running) return false;
  shared.running->spawn(std::move(task));
  return true;
}

std::uintptr_t next_registration_number() {
  return state().registration_number.fetch_add(1) + 1;
}

}  // namespace ostrel
