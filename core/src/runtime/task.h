#pragma once

// INTERFACE SKETCH: Task<T> is a lazy coroutine type. `co_await task` runs it and gives
// its T (or rethrows what it threw). Destroying a Task destroys its frame, and with it the
// frames of the tasks it awaits. Move-only.
//
// template <typename T = void> class [[nodiscard]] Task;
