# Build for x86_64 Linux with musl, with Zig (see zig-musl.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OSTREL_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
