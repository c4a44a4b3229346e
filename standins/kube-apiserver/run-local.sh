#!/bin/sh
# Starts the Kubernetes API server stand-in for a local run, keeping its
# objects in a state file across restarts, and writes a kubeconfig for it.
#
#   standins/kube-apiserver/run-local.sh                 # 127.0.0.1:6443
#   PORT=16443 STATE_DIR=/tmp/kube standins/kube-apiserver/run-local.sh --bookmark-interval 5
#   KUBECONFIG=$HOME/.local/state/orvane/kube-standin/kubeconfig kubectl get ns
#
# Environment: PORT (6443), STATE_DIR (~/.local/state/orvane/kube-standin),
# BIN_DIR (the build's bin directory; default build/bin beside the sources).
# Further arguments go to kube-apiserver-standin (--kinds, --history, ...).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin_dir=${BIN_DIR:-$root/build/bin}
port=${PORT:-6443}
state_dir=${STATE_DIR:-${HOME}/.local/state/orvane/kube-standin}
exe=$bin_dir/kube-apiserver-standin

if [ ! -x "$exe" ]; then
  echo "run-local.sh: $exe not found; build the target kube_apiserver_standin or set BIN_DIR" >&2
  exit 1
fi
mkdir -p "$state_dir"

# kubectl sends no credentials over plain HTTP, so the local run has no token.
cat > "$state_dir/kubeconfig" <<KUBECONFIG
apiVersion: v1
kind: Config
clusters:
- name: standin
  cluster:
    server: http://127.0.0.1:$port
users:
- name: dev
  user: {}
contexts:
- name: standin
  context: {cluster: standin, user: dev}
current-context: standin
KUBECONFIG
echo "kubeconfig: $state_dir/kubeconfig" >&2

exec "$exe" --listen "127.0.0.1:$port" --state "$state_dir/state.json" "$@"
