#!/usr/bin/env bash
# Brings the whole system up on this machine, on loopback only:
#   - a throw-away PostgreSQL (its own data directory, a generated password),
#   - the Kubernetes API server stand-in and the identity-server stand-in,
#   - a generated open-API signing key (kept between runs),
#   - the audit server (its own database and a generated intake token), then
#     the API server and the controller manager, with the sample
#     configuration of config/ (the environment overrides the database DSNs,
#     the administrator, the ports and the token).
# It prints where each listens and where the administrator's password is,
# and stops everything on Ctrl-C: the API server first (it sends its audit
# queue while the audit server still takes it), then the audit server, the
# controller manager, the stand-ins and the database.
#
#   bash scripts/run-local.sh                installs packages, builds what it starts, runs
#   SKIP_BUILD=1 bash scripts/run-local.sh   runs what ORVANE_BIN_DIR (default build-local/bin) holds
#
# Settings (environment):
#   ORVANE_RUN_DIR           state and logs (default /tmp/orvane-local-<checkout>, one per checkout)
#   ORVANE_LOCAL_PORT_BASE   the first of the run's seven ports (default: 8090, or the next free block
#                            of 8190, 8290, ... 8990 when another run holds 8090's; kept for the run dir)
#   APISERVER_PORT (base), AUDITSERVER_PORT (base+1), ORVANE_LOCAL_KUBE_PORT (base+2),
#   ORVANE_LOCAL_IDENTITY_PORT (base+3), ORVANE_LOCAL_CM_METRICS_PORT (base+4),
#   ORVANE_LOCAL_CM_PROBE_PORT (base+5), ORVANE_LOCAL_PG_PORT (base+6): one port each
#   ADMIN_USERNAME (admin), ORVANE_CONSOLE_ADDRESSES (the API server's own loopback origins)
# Every default port is below 32768, outside the kernel's range of outgoing
# source ports, so no client connection can be holding one by chance.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fail() {
  echo "run-local.sh: $*" >&2
  exit 1
}

# ---------------------------------------------------------- run directory
# One per checkout by default, so runs of two checkouts never share state.
run=${ORVANE_RUN_DIR:-/tmp/orvane-local-$(printf '%s' "$root" | sha256sum | cut -c1-8)}
[[ -e $run && ! -d $run ]] && fail "ORVANE_RUN_DIR ($run) is not a directory"
mkdir -p "$run" || fail "cannot create the run directory $run"
chmod 755 "$run"
# One run per run directory: a second one would share (and stop) the first
# one's database.
exec 9>"$run/lock"
flock -n 9 || fail "another run-local.sh is using $run (set ORVANE_RUN_DIR to run a second one)"

# ------------------------------------------------------------------ build
if [[ -z ${SKIP_BUILD:-} ]]; then
  bash scripts/install-deps.sh
  # Only the executables it starts, optimised; an up-to-date build is reused.
  BUILD_TYPE=Release BUILD_DIR=build-local bash scripts/build.sh orvane kube_apiserver_standin identity_server_standin
fi
bin=${ORVANE_BIN_DIR:-$root/build-local/bin}
for b in orvane kube-apiserver-standin identity-server-standin; do
  [[ -x $bin/$b ]] || fail "$bin/$b is missing (build first, or set ORVANE_BIN_DIR)"
done

# ------------------------------------------------------------------ ports
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
block_free() {
  local p
  for ((p = $1; p < $1 + 7; p++)); do port_taken "$p" && return 1; done
  return 0
}
if [[ -n ${ORVANE_LOCAL_PORT_BASE:-} ]]; then
  base=$ORVANE_LOCAL_PORT_BASE
elif [[ -s $run/port-base ]]; then
  base=$(cat "$run/port-base")
else
  base=
  for b in 8090 8190 8290 8390 8490 8590 8690 8790 8890 8990; do
    block_free "$b" && { base=$b; break; }
  done
  [[ -n $base ]] || fail "no free block of seven ports from 8090 to 8996; set ORVANE_LOCAL_PORT_BASE"
fi
[[ $base =~ ^[0-9]+$ ]] && ((base > 0 && base + 6 < 65536)) || fail "ORVANE_LOCAL_PORT_BASE ($base) is not a port"
echo "$base" >"$run/port-base"
api_port=${APISERVER_PORT:-$base}
audit_port=${AUDITSERVER_PORT:-$((base + 1))}
kube_port=${ORVANE_LOCAL_KUBE_PORT:-$((base + 2))}
idp_port=${ORVANE_LOCAL_IDENTITY_PORT:-$((base + 3))}
cm_metrics_port=${ORVANE_LOCAL_CM_METRICS_PORT:-$((base + 4))}
cm_probe_port=${ORVANE_LOCAL_CM_PROBE_PORT:-$((base + 5))}
pg_port=${ORVANE_LOCAL_PG_PORT:-$((base + 6))}
for pair in "API server:$api_port:APISERVER_PORT" "audit server:$audit_port:AUDITSERVER_PORT" \
  "Kubernetes stand-in:$kube_port:ORVANE_LOCAL_KUBE_PORT" "identity stand-in:$idp_port:ORVANE_LOCAL_IDENTITY_PORT" \
  "controller-manager metrics:$cm_metrics_port:ORVANE_LOCAL_CM_METRICS_PORT" \
  "controller-manager probes:$cm_probe_port:ORVANE_LOCAL_CM_PROBE_PORT" "PostgreSQL:$pg_port:ORVANE_LOCAL_PG_PORT"; do
  IFS=: read -r what port var <<<"$pair"
  port_taken "$port" && fail "port $port ($what) is already taken on 127.0.0.1; choose another with $var or ORVANE_LOCAL_PORT_BASE"
done

admin=${ADMIN_USERNAME:-admin}
pg_bin=${ORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}
umask 077

# Secrets are generated once and kept in owner-only files of the run directory.
secret() {
  local file=$run/$1 bytes=${2:-16}
  [[ -s $file ]] || openssl rand -hex "$bytes" >"$file"
  chmod 600 "$file"
  cat "$file"
}
db_password=$(secret db-password)
admin_password=$(secret admin-password)
smtp_password_key=$(secret smtp-password-key 32)  # 64 hex digits
event_secret=$(secret event-secret)
audit_token=$(secret audit-intake-token 32)
# Every process started below sees the shared event secret: the identity
# stand-in signs its events with it, the API server checks them.
export ORVANE_KEYCLOAK_EVENT_SECRET=$event_secret

# PostgreSQL runs as the user `postgres` when we are root, as ourselves otherwise.
if [[ $(id -u) -eq 0 ]]; then pg_user=postgres; else pg_user=$(id -un); fi
as_pg() { if [[ $(id -un) == "$pg_user" ]]; then "$@"; else runuser -u "$pg_user" -- "$@"; fi; }

# ---------------------------------------------------------------- stopping
# Every process runs in a session of its own (setsid): Ctrl-C reaches only
# this script, which then stops them one after the other.
# Processes by role; stop_all ends them in dependency order and only ever
# what this run started.
declare -A pid=()
pg_started=
stop_one() {
  local name=$1 p=${pid[$1]:-} i
  [[ -n $p ]] || return 0
  kill -TERM "$p" 2>/dev/null || true
  # The API server and the audit server flush their queues within their grace
  # periods; a process still there after 40 s is killed.
  for ((i = 0; i < 400; i++)); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset "pid[$name]"
}
stop_all() {
  local rc=${1:-$?}
  trap - INT TERM EXIT
  echo
  echo "run-local.sh: stopping"
  local name
  for name in apiserver auditserver controller-manager identity kube; do stop_one "$name"; done
  if [[ -n $pg_started ]]; then
    as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  echo "run-local.sh: stopped (state and logs kept in $run)"
  exit "$rc"
}
trap 'stop_all 0' INT TERM
trap 'stop_all $?' EXIT

# start_failed NAME LOG: the process did not come up; show why and stop.
start_failed() {
  echo "run-local.sh: $1 did not start; the last lines of $2:" >&2
  tail -n 20 "$2" >&2 || true
  exit 1
}

# ------------------------------------------------------------- PostgreSQL
[[ -x $pg_bin/initdb ]] || fail "PostgreSQL 15 is not installed ($pg_bin)"
if [[ ! -f $run/pg/data/PG_VERSION ]]; then
  rm -rf "$run/pg"
  mkdir -p "$run/pg"
  chown "$pg_user" "$run/pg"
  pwfile=$run/pg/.pw
  echo "$db_password" >"$pwfile"
  chown "$pg_user" "$pwfile"
  as_pg "$pg_bin/initdb" -D "$run/pg/data" -U orvane -E UTF8 --locale=C.UTF-8 --pwfile="$pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 >"$run/pg/initdb.log" 2>&1 ||
    start_failed "initdb" "$run/pg/initdb.log"
  rm -f "$pwfile"
fi
# A server left running by an earlier run of this directory that was killed
# (the lock above says no run holds it now) is stopped first.
if as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" status >/dev/null 2>&1; then
  as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" -m fast -w stop >/dev/null 2>&1 || true
fi
: >"$run/pg/server.log"
chown "$pg_user" "$run/pg/server.log"
as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" -l "$run/pg/server.log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$run/pg" start >/dev/null 2>&1 9>&- ||
  start_failed "PostgreSQL (port $pg_port)" "$run/pg/server.log"
pg_started=1
for db in orvane orvane_audit; do
  if [[ -z $(as_pg "$pg_bin/psql" -X -tA -h "$run/pg" -p "$pg_port" -U orvane -d postgres \
    -c "SELECT 1 FROM pg_database WHERE datname = '$db'") ]]; then
    as_pg "$pg_bin/psql" -X -q -h "$run/pg" -p "$pg_port" -U orvane -d postgres -c "CREATE DATABASE $db"
  fi
done

# -------------------------------------------------------------- stand-ins
# Each prints "listening on HOST:PORT" once it serves.
wait_listening() {
  local name=$1 log=$2 what=$3 i
  for ((i = 0; i < 100; i++)); do
    grep -q "listening on" "$log" 2>/dev/null && return 0
    kill -0 "${pid[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  start_failed "$what" "$log"
}

setsid "$bin/kube-apiserver-standin" --listen "127.0.0.1:$kube_port" --state "$run/kube-state.json" >"$run/kube.log" 2>&1 9>&- &
pid[kube]=$!
wait_listening kube "$run/kube.log" "the Kubernetes stand-in (port $kube_port)"

IDENTITY_STANDIN_ADMIN_USER=$admin IDENTITY_STANDIN_ADMIN_PASSWORD=$admin_password \
  setsid "$bin/identity-server-standin" --listen "127.0.0.1:$idp_port" --state "$run/identity-state.json" \
  --event-url "http://127.0.0.1:$api_port/apis/orvane.io/v1alpha1/keycloak-event" >"$run/identity.log" 2>&1 9>&- &
pid[identity]=$!
wait_listening identity "$run/identity.log" "the identity-server stand-in (port $idp_port)"

cat >"$run/kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters: [{name: local, cluster: {server: "http://127.0.0.1:$kube_port"}}]
contexts: [{name: local, context: {cluster: local, user: local}}]
users: [{name: local, user: {}}]
current-context: local
EOF

# The orvane.io kinds as the installation defines them (deploy/crds): the
# stand-in serves that group from these definitions, as a cluster would.
if command -v kubectl >/dev/null 2>&1; then
  HOME=$run KUBECONFIG=$run/kubeconfig kubectl apply -f "$root/deploy/crds" >"$run/crds.log" 2>&1 ||
    fail "the definitions of deploy/crds could not be applied to the Kubernetes stand-in (see $run/crds.log)"
else
  echo "kubectl is not installed: the stand-in serves its built-in orvane.io kinds, not deploy/crds" >&2
fi

# The system's own module declares its permissions as product modules do
# (replaced whole on every start, so an edited catalogue takes effect).
catalogue=http://127.0.0.1:$kube_port/apis/orvane.io/v1alpha1/qproductresourcepermissionses
curl -s -o /dev/null -X DELETE "$catalogue/orvane" || true
curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @"$root/deploy/orvane-permissions.json" \
  "$catalogue" || fail "the permission catalogue could not be applied to the Kubernetes stand-in"

# The sample configuration with this run's stand-in addresses.
for f in config.yaml audit-config.yaml; do
  sed -e "s|127\.0\.0\.1:8180|127.0.0.1:$idp_port|g" -e "s|127\.0\.0\.1:6443|127.0.0.1:$kube_port|g" \
    "$root/config/$f" >"$run/$f"
done

# ---------------------------------------------------------- fixture path
# The processes run in $run/fixture: the repository's fixture data linked
# in, and the open-API signing key generated there when missing.
fixture=$run/fixture
mkdir -p "$fixture/openapi"
for d in sql audit_sql locales; do
  [[ -e $root/$d ]] && ln -sfn "$root/$d" "$fixture/$d"
done
# The appearance defaults and the about page's lists (read at start).
for d in theme top_nav login_page about; do
  ln -sfn "$root/fixtures/$d" "$fixture/$d"
done
if [[ ! -s $fixture/openapi/jwk.pem ]]; then
  openssl genrsa -traditional -out "$fixture/openapi/jwk.pem" 2048 2>/dev/null
fi
chmod 600 "$fixture/openapi/jwk.pem"

# ------------------------------------------------------------- orvane
export ORVANE_DATABASE_DSN="host=127.0.0.1 port=$pg_port user=orvane password=$db_password dbname=orvane sslmode=disable"
export AUDIT_DATABASE_DSN="host=127.0.0.1 port=$pg_port user=orvane password=$db_password dbname=orvane_audit sslmode=disable"
export ADMIN_USERNAME=$admin ADMIN_PASSWORD=$admin_password APISERVER_PORT=$api_port
export APISERVER_LISTEN_HOST=127.0.0.1
# The console's addresses: sign-ins return only there (ORVANE_CONSOLE_ADDRESSES
# set beforehand wins).
export ORVANE_CONSOLE_ADDRESSES=${ORVANE_CONSOLE_ADDRESSES:-http://127.0.0.1:$api_port,http://localhost:$api_port}
export ORVANE_SMTP_PASSWORD_KEY=$smtp_password_key

# The audit server first, so that the API server's audit client finds it.
# Only the audit server sees the token under AUDITSERVER_TOKEN; the API
# server presents it as ORVANE_AUDIT_SERVER_TOKEN.
(cd "$fixture" && AUDITSERVER_PORT=$audit_port AUDITSERVER_LISTEN_HOST=127.0.0.1 AUDITSERVER_TOKEN=$audit_token \
  exec setsid "$bin/orvane" auditserver -c "$run/audit-config.yaml") >"$run/auditserver.log" 2>&1 9>&- &
pid[auditserver]=$!
for ((i = 0; ; i++)); do
  grep -q "audit cron start" "$run/auditserver.log" && break
  kill -0 "${pid[auditserver]}" 2>/dev/null && ((i < 600)) || start_failed "the audit server (port $audit_port)" "$run/auditserver.log"
  sleep 0.1
done

# The controller manager before the API server (either order works: until
# the mirrors carry the administrator's role, the API server takes it from
# the database; the controllers that read the database retry until the API
# server has migrated it).
(cd "$fixture" && exec setsid "$bin/orvane" controller-manager -c "$run/config.yaml" \
  --kubeconfig "$run/kubeconfig" --metrics-bind-address "127.0.0.1:$cm_metrics_port" \
  --health-probe-bind-address "127.0.0.1:$cm_probe_port") >"$run/controller-manager.log" 2>&1 9>&- &
pid[controller-manager]=$!
for ((i = 0; ; i++)); do
  grep -q "starting manager" "$run/controller-manager.log" && break
  kill -0 "${pid[controller-manager]}" 2>/dev/null && ((i < 600)) ||
    start_failed "the controller manager (probes on port $cm_probe_port)" "$run/controller-manager.log"
  sleep 0.1
done

export ORVANE_AUDIT_SERVER_HOST=127.0.0.1:$audit_port ORVANE_AUDIT_SERVER_TOKEN=$audit_token
(cd "$fixture" && exec setsid "$bin/orvane" apiserver -c "$run/config.yaml") >"$run/apiserver.log" 2>&1 9>&- &
pid[apiserver]=$!
for ((i = 0; ; i++)); do
  # Ready: its authorization snapshots are built, so requests are decided.
  curl -fsS -o /dev/null "http://127.0.0.1:$api_port/readyz" 2>/dev/null && break
  kill -0 "${pid[apiserver]}" 2>/dev/null && ((i < 600)) || start_failed "the API server (port $api_port)" "$run/apiserver.log"
  sleep 0.1
done

# Ready once every controller runs (its answer names any that still waits).
for ((i = 0; ; i++)); do
  curl -fsS -o /dev/null "http://127.0.0.1:$cm_probe_port/readyz" 2>/dev/null && break
  kill -0 "${pid[controller-manager]}" 2>/dev/null && ((i < 600)) ||
    start_failed "the controller manager (probes on port $cm_probe_port)" "$run/controller-manager.log"
  sleep 0.1
done

# What a client needs, for scripts: source "$run/env".
cat >"$run/env" <<EOF
api=http://127.0.0.1:$api_port
run=$run
EOF

cat <<EOF

The system is up (logs and state in $run):
  API server            http://127.0.0.1:$api_port   (REST, gRPC, /healthz, /readyz)
  audit server          http://127.0.0.1:$audit_port   (intakes, /healthz; token in $run/audit-intake-token)
  controller manager    metrics http://127.0.0.1:$cm_metrics_port/metrics, probes http://127.0.0.1:$cm_probe_port/healthz, /readyz
  Kubernetes stand-in   http://127.0.0.1:$kube_port   (kubeconfig: $run/kubeconfig)
  identity stand-in     http://127.0.0.1:$idp_port
  PostgreSQL            127.0.0.1:$pg_port (user orvane, password in $run/db-password)
  administrator         $admin, password in $run/admin-password
  identity-server events POST /apis/orvane.io/v1alpha1/keycloak-event, secret in $run/event-secret

Sign in with curl as the README's "Signing in with curl" shows, with
  api=http://127.0.0.1:$api_port
  run=$run
Press Ctrl-C to stop everything.
EOF

# Until Ctrl-C, or until one of the processes ends by itself.
wait -n "${pid[@]}" || true
echo "run-local.sh: a process ended; see the logs in $run" >&2
exit 1
