#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest.
# Test fixtures (the PostgreSQL and MariaDB instances, the stand-ins) are
# started and stopped by CTest itself; see test/fixtures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
# Databases and servers run as an unprivileged user: make the tree readable.
ctest --output-on-failure -j "$(nproc)" "$@"
