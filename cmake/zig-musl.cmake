# Shared part of the musl toolchains: Zig's clang with its own musl and libc++ (both static
# in what it links, so the addon needs musl's libc.so alone). Set OSTREL_ZIG_TARGET before
# including this, and ZIG in the environment (scripts/tools.sh installs the pinned one).
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED ENV{ZIG} OR NOT EXISTS "$ENV{ZIG}")
  message(FATAL_ERROR "Set ZIG to a Zig 0.11 executable (source scripts/tools.sh)")
endif()

# CMake wants one executable per tool; each wrapper passes the target on.
set(OSTREL_ZIG_WRAPPERS ${CMAKE_BINARY_DIR}/zig-${OSTREL_ZIG_TARGET})
foreach(tool c++ ar ranlib)
  set(wrapper ${OSTREL_ZIG_WRAPPERS}/${tool})
  if(tool STREQUAL "c++")
    set(command "exec '$ENV{ZIG}' c++ -target ${OSTREL_ZIG_TARGET} \"$@\"")
  else()
    set(command "exec '$ENV{ZIG}' ${tool} \"$@\"")
  endif()
  file(WRITE ${wrapper}.tmp "#!/bin/sh\n${command}\n")
  file(COPY_FILE ${wrapper}.tmp ${wrapper} ONLY_IF_DIFFERENT)
  file(REMOVE ${wrapper}.tmp)
  file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CXX_COMPILER ${OSTREL_ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${OSTREL_ZIG_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${OSTREL_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "")

# As the glibc package builds: unused sections dropped, symbols stripped.
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--gc-sections -s")

# Only what the toolchain itself provides, plus what the build is pointed at.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
