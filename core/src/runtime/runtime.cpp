/*
 * Forwards calls to the Scheduler a Runtime owns; create() returns a Runtime only once that
 * Scheduler exists, so start(), spawn() and shutdown() use it unchecked.
 */
#include "runtime/runtime.h"

#include <new>
#include <utility>

#include "runtime/scheduler.h"

namespace ostrel::runtime {

Result<std::unique_ptr<Runtime>, std::error_code> Runtime::create(RuntimeSettings settings) {
  auto poller = platform::Poller::create();
  if (!poller) return poller.error();
  try {
    std::unique_ptr<Runtime> runtime(new Runtime());
    runtime->scheduler_ =
        std::make_unique<detail::Scheduler>(std::move(settings), std::move(poller).value());
    return runtime;
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

Runtime::~Runtime() {
  // Null when building the Scheduler threw in create() and the half-built Runtime is being
  // unwound.
  if (scheduler_) scheduler_->shutdown();
}

std::error_code Runtime::start() {
  return scheduler_->start();
}

void Runtime::spawn(Task<void> task) {
  scheduler_->spawn(std::move(task));
}

void Runtime::shutdown() {
  scheduler_->shutdown();
}

}  // namespace ostrel::runtime
