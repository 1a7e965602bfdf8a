# Cross build for macOS from Linux: Zig's clang and its copies of Apple's headers and libSystem
# stubs, assembled into an SDK directory by scripts/darwin-cross-check.sh, and Debian's
# ld64.lld-14 as the linker (Zig's own rejects -exported_symbol). Needs, from the command line:
#   OSTREL_ZIG             the zig executable
#   OSTREL_DARWIN_SDK      the assembled SDK (usr/include, usr/lib/libSystem.tbd, usr/lib/libc++.a)
#   CMAKE_OSX_ARCHITECTURES and CMAKE_OSX_DEPLOYMENT_TARGET, as on a Mac
set(CMAKE_SYSTEM_NAME Darwin)
if(CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
# try_compile projects read this file again and need the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_ZIG OSTREL_DARWIN_SDK)

set(CMAKE_CXX_COMPILER "${OSTREL_ZIG};clang;--driver-mode=g++")
# The driver's own default is the host's; -arch alone does not make it Apple's.
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_SYSTEM_PROCESSOR}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
set(CMAKE_OSX_SYSROOT "${OSTREL_DARWIN_SDK}")
# The driver looks for its builtin headers beside itself; Zig keeps them in its lib/include.
execute_process(COMMAND "${OSTREL_ZIG}" env OUTPUT_VARIABLE _ostrel_zig_env WORKING_DIRECTORY /)
string(JSON _ostrel_zig_lib GET "${_ostrel_zig_env}" lib_dir)
get_filename_component(_ostrel_zig_lib "${_ostrel_zig_lib}" ABSOLUTE BASE_DIR /)
# The SDK's libc++ headers (Zig's) and no other: the driver would take the host's from beside
# the clang it finds on PATH first. They take from flags what a __config_site would say; these
# are Apple's. The vendor availability markup stays on, so that what a deployment target lacks
# fails to compile.
set(CMAKE_CXX_FLAGS_INIT "-resource-dir ${_ostrel_zig_lib} \
-stdlib++-isystem ${OSTREL_DARWIN_SDK}/usr/include/c++/v1 \
-D_LIBCPP_ABI_VERSION=1 -D_LIBCPP_ABI_NAMESPACE=__1")
# The driver writes -platform_version only for a linker it knows to be new enough (ld64 520 on).
set(_ostrel_ld "-fuse-ld=/usr/bin/ld64.lld-14 -mlinker-version=609")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ostrel_ld}")
# A Mac's bundle takes libc++ from /usr/lib/libc++.1.dylib, of which there is no stub here: its
# symbols stay undefined and are looked up at load time, like the Node-API ones.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_ostrel_ld} -nostdlib++")

set(CMAKE_FIND_ROOT_PATH "${OSTREL_DARWIN_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
