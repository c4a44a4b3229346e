#!/usr/bin/env bash
# Brings the whole system up on this machine, on loopback only:
#   - a throw-away PostgreSQL (its own data directory, a generated password),
#   - the Kubernetes API server stand-in and the identity-server stand-in,
#   - a generated open-API signing key (kept between runs),
#   - the audit server (config/audit-config.yaml, its own database and a
#     generated intake token), then the API server and the controller
#     manager with config/config.yaml (the environment overrides the
#     database DSNs, the administrator, the ports and the token).
# It prints where each listens and where the administrator's password is,
# and stops everything (in reverse order) on Ctrl-C.
#
#   bash scripts/run-local.sh            installs packages, builds, runs
#   SKIP_BUILD=1 bash scripts/run-local.sh   runs what build/bin (or ORVANE_BIN_DIR) holds
#
# Settings (environment): ORVANE_RUN_DIR (default /tmp/orvane-local), the
# ports ORVANE_LOCAL_PG_PORT (55440), APISERVER_PORT (8090), AUDITSERVER_PORT (8091), and
# ADMIN_USERNAME (admin), ORVANE_CONSOLE_ADDRESSES (the API server's own
# loopback origins). Ports 6443 (Kubernetes), 8180 (identity server),
# 8080/8081 (controller-manager metrics and probes) come from the sample
# configuration and the controller manager's defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [[ -z ${SKIP_BUILD:-} ]]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh
fi
bin=${ORVANE_BIN_DIR:-$root/build/bin}
for b in orvane kube-apiserver-standin identity-server-standin; do
  [[ -x $bin/$b ]] || { echo "run-local.sh: $bin/$b is missing (build first)" >&2; exit 1; }
done

run=${ORVANE_RUN_DIR:-/tmp/orvane-local}
pg_port=${ORVANE_LOCAL_PG_PORT:-55440}
api_port=${APISERVER_PORT:-8090}
audit_port=${AUDITSERVER_PORT:-8091}
admin=${ADMIN_USERNAME:-admin}
pg_bin=${ORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}
mkdir -p "$run"
chmod 755 "$run"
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

# PostgreSQL runs as the user `postgres` when we are root, as ourselves otherwise.
if [[ $(id -u) -eq 0 ]]; then pg_user=postgres; else pg_user=$(id -un); fi
as_pg() { if [[ $(id -un) == "$pg_user" ]]; then "$@"; else runuser -u "$pg_user" -- "$@"; fi; }

pids=()
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "run-local.sh: stopping"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null || true; done
  if [[ -f $run/pg/data/postmaster.pid ]]; then
    as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  echo "run-local.sh: stopped (state and logs kept in $run)"
  exit 0
}
trap stop_all INT TERM EXIT

# ------------------------------------------------------------- PostgreSQL
[[ -x $pg_bin/initdb ]] || { echo "run-local.sh: PostgreSQL 15 is not installed ($pg_bin)" >&2; exit 1; }
if [[ ! -f $run/pg/data/PG_VERSION ]]; then
  rm -rf "$run/pg"
  mkdir -p "$run/pg"
  chown "$pg_user" "$run/pg"
  pwfile=$run/pg/.pw
  echo "$db_password" >"$pwfile"
  chown "$pg_user" "$pwfile"
  as_pg "$pg_bin/initdb" -D "$run/pg/data" -U orvane -E UTF8 --locale=C.UTF-8 --pwfile="$pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 >"$run/pg/initdb.log" 2>&1 ||
    { cat "$run/pg/initdb.log" >&2; exit 1; }
  rm -f "$pwfile"
fi
as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" -l "$run/pg/server.log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$run/pg" start >/dev/null
for db in orvane orvane_audit; do
  if [[ -z $(as_pg "$pg_bin/psql" -X -tA -h "$run/pg" -p "$pg_port" -U orvane -d postgres \
    -c "SELECT 1 FROM pg_database WHERE datname = '$db'") ]]; then
    as_pg "$pg_bin/psql" -X -q -h "$run/pg" -p "$pg_port" -U orvane -d postgres -c "CREATE DATABASE $db"
  fi
done

# -------------------------------------------------------------- stand-ins
# Each prints "listening on HOST:PORT" once it serves.
wait_listening() {
  local log=$1 what=$2 i
  for ((i = 0; i < 100; i++)); do
    grep -q "listening on" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run-local.sh: $what did not start; see $log" >&2
  exit 1
}

"$bin/kube-apiserver-standin" --listen 127.0.0.1:6443 --state "$run/kube-state.json" >"$run/kube.log" 2>&1 &
pids+=($!)
wait_listening "$run/kube.log" "the Kubernetes stand-in"

IDENTITY_STANDIN_ADMIN_USER=$admin IDENTITY_STANDIN_ADMIN_PASSWORD=$admin_password \
  "$bin/identity-server-standin" --listen 127.0.0.1:8180 --state "$run/identity-state.json" \
  --event-url "http://127.0.0.1:$api_port/apis/orvane.io/v1alpha1/keycloak-event" >"$run/identity.log" 2>&1 &
pids+=($!)
wait_listening "$run/identity.log" "the identity-server stand-in"

cat >"$run/kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters: [{name: local, cluster: {server: "http://127.0.0.1:6443"}}]
contexts: [{name: local, context: {cluster: local, user: local}}]
users: [{name: local, user: {}}]
current-context: local
EOF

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
export ORVANE_SMTP_PASSWORD_KEY=$smtp_password_key ORVANE_KEYCLOAK_EVENT_SECRET=$event_secret

# The audit server first, so that the API server's audit client finds it.
# Only the audit server sees the token under AUDITSERVER_TOKEN; the API
# server presents it as ORVANE_AUDIT_SERVER_TOKEN.
(cd "$fixture" && AUDITSERVER_PORT=$audit_port AUDITSERVER_LISTEN_HOST=127.0.0.1 AUDITSERVER_TOKEN=$audit_token \
  exec "$bin/orvane" auditserver -c "$root/config/audit-config.yaml") >"$run/auditserver.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 600; i++)); do
  grep -q "audit cron start" "$run/auditserver.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || { tail -n 20 "$run/auditserver.log" >&2; exit 1; }
  sleep 0.1
done

# The controller manager before the API server: on a first start the API
# server is ready only once the controller manager has mirrored the
# administrator's role (its controllers that read the database retry until
# the API server has migrated it).
(cd "$fixture" && exec "$bin/orvane" controller-manager -c "$root/config/config.yaml" \
  --kubeconfig "$run/kubeconfig" --metrics-bind-address 127.0.0.1:8080 \
  --health-probe-bind-address 127.0.0.1:8081) >"$run/controller-manager.log" 2>&1 &
pids+=($!)
cm_pid=${pids[-1]}
for ((i = 0; i < 600; i++)); do
  grep -q "starting manager" "$run/controller-manager.log" && break
  kill -0 "$cm_pid" 2>/dev/null || { tail -n 20 "$run/controller-manager.log" >&2; exit 1; }
  sleep 0.1
done

export ORVANE_AUDIT_SERVER_HOST=127.0.0.1:$audit_port ORVANE_AUDIT_SERVER_TOKEN=$audit_token
(cd "$fixture" && exec "$bin/orvane" apiserver -c "$root/config/config.yaml") >"$run/apiserver.log" 2>&1 &
pids+=($!)
api_pid=${pids[-1]}
for ((i = 0; i < 600; i++)); do
  # Ready: its authorization snapshots are built, so requests are decided.
  curl -fsS -o /dev/null "http://127.0.0.1:$api_port/readyz" 2>/dev/null && break
  kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$run/apiserver.log" >&2; exit 1; }
  sleep 0.1
done
# Ready once every controller runs (its answer names any that still waits).
for ((i = 0; i < 600; i++)); do
  curl -fsS -o /dev/null "http://127.0.0.1:8081/readyz" 2>/dev/null && break
  kill -0 "$cm_pid" 2>/dev/null || { tail -n 20 "$run/controller-manager.log" >&2; exit 1; }
  sleep 0.1
done

cat <<EOF

The system is up (logs and state in $run):
  API server            http://127.0.0.1:$api_port   (REST, gRPC, /healthz, /readyz)
  audit server          http://127.0.0.1:$audit_port   (intakes, /healthz; token in $run/audit-intake-token)
  controller manager    metrics http://127.0.0.1:8080/metrics, probes http://127.0.0.1:8081/healthz, /readyz
  Kubernetes stand-in   http://127.0.0.1:6443        (kubeconfig: $run/kubeconfig)
  identity stand-in     http://127.0.0.1:8180
  PostgreSQL            127.0.0.1:$pg_port (user orvane, password in $run/db-password)
  administrator         $admin, password in $run/admin-password
  identity-server events POST /apis/orvane.io/v1alpha1/keycloak-event, secret in $run/event-secret

Sign in as a user would, with curl (README "Signing in with curl" explains each step):
  cb=http://127.0.0.1:$api_port/console/callback
  page=\$(curl -s -o /dev/null -w '%{redirect_url}' "http://127.0.0.1:$api_port/apis/orvane.io/v1alpha1/login?callback_url=\$cb")
  back=\$(curl -s -o /dev/null -w '%{redirect_url}' -G "\$page" --data-urlencode username=$admin --data-urlencode "password=\$(cat $run/admin-password)")
  q() { printf '%s' "\$back" | sed -n "s/.*[?&]\$1=\\([^&]*\\).*/\\1/p"; }
  token=\$(curl -s http://127.0.0.1:$api_port/apis/orvane.io/v1alpha1/login -H 'Content-Type: application/json' \\
    -d "{\\"code\\":\\"\$(q code)\\",\\"state\\":\\"\$(q state)\\",\\"sessionState\\":\\"\$(q session_state)\\",\\"callbackUrl\\":\\"\$cb\\"}" \\
    | sed -n 's/.*"idToken":"\\([^"]*\\)".*/\\1/p')
  curl -s -H "Authorization: Bearer \$token" http://127.0.0.1:$api_port/apis/orvane.io/v1alpha1/roles
Press Ctrl-C to stop everything.
EOF

# Until Ctrl-C, or until one of the processes ends by itself.
wait -n "${pids[@]}" || true
echo "run-local.sh: a process ended; see the logs in $run" >&2
