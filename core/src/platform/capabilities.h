#pragma once

// What this platform's back end can do that another one cannot. Product code adapts where it
// must; tests that need a capability skip when it is absent, asking here, never testing the
// platform's name.

namespace ostrel::platform {

struct Capabilities {
  // A started child gets SIGKILL when the thread that started it ends (Linux's
  // PR_SET_PDEATHSIG), so a git never outlives a host that dies.
  bool death_with_host = false;
  // ChildListing lists children, so killing git reaches what git started.
  bool descendant_listing = false;
  // open_exit_event gives a descriptor on this system (without one, exits are polled).
  bool exit_event = false;
  // The back end has paths for older kernels that ListingMethod::fallback, a child without
  // its exit event, or a filter of system calls can force, so that they are tested.
  bool kernel_fallbacks = false;
  // name_thread or name_this_thread really names threads.
  bool thread_names = false;
  // RLIMIT_NPROC holds a user's threads as well as processes (Linux counts every thread as a
  // task; macOS counts processes only), so a thread's creation can be made to fail.
  bool thread_limit = false;
  // make_this_thread_give_way really changes a time-sharing thread's slice and policy.
  bool custom_slices = false;
};

// This build's back end. Thread-safe; may probe the kernel on the first call; never throws.
const Capabilities& capabilities() noexcept;

// The back end's name as CMake chose it: "linux", "posix" or "darwin". For reports only:
// tests ask capabilities().
const char* backend_name() noexcept;

}  // namespace ostrel::platform
