# Build for aarch64 Linux with musl, with Zig (see zig-musl.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSTREL_ZIG_TARGET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
