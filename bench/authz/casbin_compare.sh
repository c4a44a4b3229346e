#!/usr/bin/env bash
# Runs the same permission checks through the in-memory authorizer and
# through casbin (from npm, installed into a temporary folder), checks that
# the answers agree and prints the time per check of each and the ratio.
#
#   bench/authz/casbin_compare.sh [--full] [authz_scale_bench flags...]
#
# By default a small installation (--small) and 2,000 checks, which casbin
# answers within a minute; --full uses the benchmark's full-scale defaults
# and 300 checks (casbin takes about a quarter of a second a check there;
# the run takes a few minutes and about 3 GiB). Further flags go to the
# benchmark and override these (e.g. --checks 200). BUILD_DIR names the build tree
# (default: build); NPM and NODE name the clients (default: npm, node).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bench="$build/bench/authz_scale_bench"
npm="${NPM:-npm}"
node="${NODE:-node}"

sizes=(--small --checks 2000)
if [[ "${1:-}" == "--full" ]]; then
  sizes=(--checks 300)
  shift
fi

if [[ ! -x "$bench" ]]; then
  echo "no $bench: build the authz_scale_bench target first" >&2
  exit 2
fi

tmp="$(mktemp -d -t casbin-compare.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

echo "== installing casbin into $tmp"
(cd "$tmp" && "$npm" init -y >/dev/null && "$npm" install --no-audit --no-fund --silent casbin >/dev/null)

echo "== authz_scale_bench ${sizes[*]} $*"
"$bench" "${sizes[@]}" --rebuilds 1 --warm 10000 "$@" --export-policy "$tmp/policy.tsv"

echo "== casbin"
"$node" --max-old-space-size=6144 "$here/casbin_compare.js" "$tmp" "$tmp/policy.tsv"
