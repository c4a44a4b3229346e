#!/usr/bin/env bash
# Installs what is missing, builds, and brings the system up locally with the
# sample configuration in config/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh
bin="$root/build/bin"
"$bin/orvane" --help
echo
echo "orvane apiserver -c config/config.yaml:"
"$bin/orvane" apiserver -c config/config.yaml || true
echo
