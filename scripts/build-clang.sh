#!/usr/bin/env bash
# Builds the addon, the C++ tests and the benchmarks with clang as well, so that what clang
# refuses is seen before a user's compiler sees it. Builds only: the tests run with g++'s build.
set -euo pipefail
cd "$(dirname "$0")/.."
node -e "require('./scripts/build.js').build({ buildDir: 'build-clang', configureArgs: [
  '-DCMAKE_CXX_COMPILER=clang++', '-DOSTREL_BUILD_TESTS=ON', '-DOSTREL_BUILD_BENCH=ON'] })"
