#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer on) in
# ./build-fuzz, then fuzzes each one for a while through CTest.
#
#   bash test/fuzz/fuzz.sh                 # 15 s per target (what CI runs)
#   FUZZ_SECONDS=600 bash test/fuzz/fuzz.sh  # longer, by hand
#   bash test/fuzz/fuzz.sh build | run     # only one of the two steps
#
# Only the libraries the targets need are built. A target can also be run
# directly with any libFuzzer flag, e.g.
#   build-fuzz/fuzz/http_request_fuzz -jobs=4 -max_total_time=3600 \
#     build-fuzz/fuzz/corpus/http_request_fuzz test/fuzz/corpus/http_request_fuzz
# A crash leaves crash-<hash> in the working directory: add the input to
# test/fuzz/corpus/<target>/ once fixed, so the ordinary build replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
seconds="${FUZZ_SECONDS:-15}"
clang="${FUZZ_CLANG:-clang-16}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/orvane-ccache}"
export CCACHE_NOHASHDIR=true
export CCACHE_COMPILERCHECK=content
mkdir -p "$CCACHE_DIR"
# libstdc++ 12 offers std::expected only to compilers that claim complete
# C++20 concepts; clang 16 compiles it but does not claim them yet.
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -D__cpp_concepts=202002L -Wno-macro-redefined"
# The audit intake target needs the audit server's intake library and what
# it builds on (the audit SDK, its protocol, logging, the Kubernetes types).
modules='^(pkg/base|pkg/http|pkg/rpc|pkg/protojson|pkg/gateway|pkg/texttemplate|pkg/sshkey|pkg/validate|api/google|test/fuzz'
modules+='|internal/auditserver|internal/infra/log|pkg/cron|pkg/jsondepth|pkg/jwt|pkg/klog|pkg/kube|api/utils'
modules+='|api/auditsdk/v1alpha1|api/protogen/v1alpha1/batchaudit)$'
step="${1:-all}"
case $step in all | build | run) ;; *) echo "usage: $0 [build|run]" >&2; exit 2 ;; esac
if [ "$step" != run ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Check \
    -DCMAKE_C_COMPILER="${clang}" -DCMAKE_CXX_COMPILER="${clang/clang/clang++}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DORVANE_MODULES="$modules" -DORVANE_FUZZ=ON -DORVANE_FUZZ_SECONDS="$seconds" >/dev/null
  cmake --build build-fuzz -j "${FUZZ_JOBS:-$(nproc)}" --target http_request_fuzz gateway_request_fuzz texttemplate_fuzz sshkey_fuzz h2_frames_fuzz \
    validate_rules_fuzz audit_intake_fuzz
fi
[ "$step" != build ] || exit 0
cd build-fuzz
# Each fuzzer is one process on one core: the targets fuzz side by side.
ctest --output-on-failure -L fuzz -j "${FUZZ_JOBS:-$(nproc)}"
