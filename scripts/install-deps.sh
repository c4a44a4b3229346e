#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and a local run need.
# Idempotent: packages already present are skipped and nothing is printed.
set -euo pipefail

PACKAGES=(
  # compilers and build tools
  g++ cmake ninja-build ccache pkg-config git
  # the linker (lld links the test executables fastest; gold is the fallback)
  lld
  # API schemas and RPC
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  # HTTP server, multiplexer, URLs, the event loop's fibers
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  # direct gRPC on the shared port: the server side of HTTP/2
  libnghttp2-dev
  # outgoing HTTP
  libcurl4-openssl-dev
  # documents
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libsimdjson-dev
  # databases
  libsoci-dev libpq-dev libmariadb-dev
  # logging and command line
  libspdlog-dev libfmt-dev libcli11-dev
  # the served process's allocator
  libjemalloc-dev
  # crypto, patterns, spreadsheets, compression, ids, SSH keys
  libssl-dev libre2-dev libxlsxwriter-dev zlib1g-dev uuid-dev libssh-dev
  # tests and benchmarks; Debian's Python gRPC is a second client of the
  # servers' direct gRPC (run as /usr/bin/python3, whatever python3 is first
  # on the PATH)
  libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light python3-grpcio
  # fuzzing (test/fuzz): clang with libFuzzer; 16 is the first whose C++20
  # support can compile libstdc++'s std::expected
  clang-16 libclang-rt-16-dev
  # real servers used by the tests and the local run
  postgresql-15 postgresql-client-15 mariadb-server mariadb-client
  # the gateway Lua scripts of the product proxies run under LuaJIT in their tests
  luajit
  # tools the scripts use; ssh-keygen makes the keys of the SSH-key tests,
  # openssl the local run's secrets and signing key
  curl procps openssh-client openssl
  # LDAP: the directory server of the test fixture, its command-line tools and
  # the client library the identity-server stand-in binds with
  slapd ldap-utils libldap-dev
)

# kubectl for the Kubernetes stand-in's end-to-end test: any kubectl will do,
# Debian's kubernetes-client when none is installed.
command -v kubectl >/dev/null 2>&1 || PACKAGES+=(kubernetes-client)
# Node.js for the OIDC relying party of the end-to-end tests (test/e2e/js),
# Debian's when none is installed.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Do not let package scripts start database services: tests run their own instances.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; created_policy=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  ((created_policy)) && rm -f "$policy"
fi
# The relying party's packages, exactly as its lock file pins them.
rp_dir="$(cd "$(dirname "$0")/.." && pwd)/test/e2e/js"
if command -v npm >/dev/null 2>&1 && [ ! -d "$rp_dir/node_modules/openid-client" ]; then
  (cd "$rp_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
exit 0
