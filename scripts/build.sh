#!/usr/bin/env bash
# Configures and builds the tree with every core.
#
#   BUILD_TYPE=RelWithDebInfo (default) | Check | Release | Debug ...
#   BUILD_DIR=build (default): the build tree, relative to the repository
#   BUILD_JOBS=N: compile jobs (default: one per core)
#   bash scripts/build.sh [target...]: only those targets (default: all)
#
# The build type is applied on every run, so switching it rebuilds in place.
# ccache (when present) keeps a second build of the same sources fast, also
# from another checkout folder: paths are rewritten relative to the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/orvane-ccache}"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_COMPILERCHECK=content
mkdir -p "$CCACHE_DIR"
build_type="${BUILD_TYPE:-RelWithDebInfo}"
build_dir="${BUILD_DIR:-build}"
cached_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
if [ ! -f "$build_dir/build.ninja" ] || [ "$cached_type" != "$build_type" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "${BUILD_JOBS:-$(nproc)}" "${targets[@]}"
