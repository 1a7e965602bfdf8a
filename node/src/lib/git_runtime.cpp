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

  std::atomic<std::uint64_t> environment_count{0};

  std::mutex registration_lock;
  std::condition_variable first_registration_done;
  bool first_registration_running = false;

  std::atomic<std::uintptr_t> registration_number{0};
};

// Made by the load-time initialiser, so it is destroyed after every other static of the
// library. When the main thread calls process.exit(), Node.js runs no cleanup hooks: this
// destructor is then what shuts a running runtime down, so that no git outlives the process
// unbounded. (The core keeps no static that a task's destructor could find destroyed.)
GitRuntimeState& state() {
  static GitRuntimeState instance;
  return instance;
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
  LoadTimeInitialiser() { std::call_once(load_once, install_git_runtime); }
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
  }
  if (stopping) stopping->shutdown();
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
