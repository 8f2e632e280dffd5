# shellcheck shell=bash
# Local servers for the engine tests: PostgreSQL 15, MariaDB 10.11 and Redis
# from Debian's packages, on 127.0.0.1 only, with passwords generated per run.
#
#   source scripts/services.sh
#   services_start            # non-zero (after printing the servers' logs) on failure
#   trap services_stop EXIT   # stops every server by pid and removes the folder
#
# Everything lives in one temporary folder (data, sockets, logs, certificates),
# so a run leaves nothing behind. As root (CI) each server runs as its Debian
# system user; as any other user the servers run as that user.
#
# Exported on success:
#   VEX_SERVICES_ROOT          the temporary folder
#   VEX_TLS_CA                 CA that signed every certificate below but the "other" ones
#   VEX_TLS_SERVER_CERT/_KEY   server certificate: CN localhost, SAN IP:127.0.0.1, DNS:localhost
#   VEX_TLS_CLIENT_CERT/_KEY   client certificate (CN vex_test) signed by VEX_TLS_CA
#   VEX_TLS_OTHER_CA           an unrelated CA
#   VEX_TLS_OTHER_CLIENT_CERT/_KEY  client certificate signed by VEX_TLS_OTHER_CA
#   VEX_TLS_OTHER_HOST_CERT/_KEY    signed by VEX_TLS_CA for wrong-host.invalid only,
#                              for fake servers whose name must not match
#                              (all keys: EC P-256, PKCS#8 PEM, readable by the caller
#                              only; certificates valid for two days)
#   VEX_PG_HOST                127.0.0.1
#   VEX_PG_PORT                cluster with TLS off, accepts plain connections only
#   VEX_PG_TLS_PORT            cluster with TLS on, accepts TLS connections only; it
#                              checks a client certificate against VEX_TLS_CA when one is sent
#   VEX_PG_USER/_PASSWORD      scram-sha-256 login, owner of VEX_PG_DB (both clusters)
#   VEX_PG_SUPER_USER/_PASSWORD  a superuser login (both clusters), as desktop users often
#                              have; VEX_PG_USER is the plain login beside it
#   VEX_PG_DB                  test database
#   VEX_MYSQL_HOST             127.0.0.1
#   VEX_MYSQL_PORT             instance with TLS off
#   VEX_MYSQL_TLS_PORT         instance with require_secure_transport=ON; it checks a
#                              client certificate against VEX_TLS_CA when one is sent.
#                              MariaDB refuses a plain login there with error 1045
#                              (access denied), not with a transport error
#   VEX_MYSQL_USER/_PASSWORD   all privileges on VEX_MYSQL_DB and on databases named
#                              vex_test_* (both instances); no global privileges
#   VEX_MYSQL_DB               test database
#   VEX_MYSQL_LIMITED_USER/_PASSWORD  like VEX_MYSQL_USER on VEX_MYSQL_DB, but at most
#                              one connection at a time (MAX_USER_CONNECTIONS 1)
#   VEX_MYSQL_LIMITED_SMOKE_USER  a second such user with the same password, so the smoke
#                              test and the engine tests never share the one connection
#   VEX_MYSQL_FILE_USER/_PASSWORD  like VEX_MYSQL_USER on VEX_MYSQL_DB, plus the global FILE
#                              and PROCESS privileges and SELECT on the mysql schema: what
#                              a twin must refuse, this login could otherwise do
#   VEX_REDIS_HOST             127.0.0.1
#   VEX_REDIS_PORT             plain port, requirepass VEX_REDIS_PASSWORD
#   VEX_REDIS_TLS_PORT         TLS port of the same server (only when redis-server is
#                              built with TLS); client certificates optional, checked
#                              against VEX_TLS_CA when sent
#   VEX_REDIS_PASSWORD
#   VEX_REDIS_KEYS_USER        ACL user of the standalone server limited to keys vex:limited:*
#   VEX_REDIS_NOINFO_USER      ACL user of the standalone server without MEMORY and INFO
#   VEX_REDIS_ACL_PASSWORD     password of both ACL users
#   VEX_REDIS_WRONGHOST_TLS_PORT  TLS-only server whose certificate (signed by VEX_TLS_CA)
#                              names wrong-host.invalid only; requirepass VEX_REDIS_PASSWORD
#   VEX_REDIS_CLUSTER_PORTS    three masters of one cluster, comma-separated ports;
#                              requirepass and masterauth VEX_REDIS_CLUSTER_PASSWORD
#   VEX_REDIS_CLUSTER_PASSWORD
#   VEX_REDIS_SENTINEL_PORTS   three sentinels, comma-separated ports, monitoring the
#                              master VEX_REDIS_SENTINEL_MASTER; requirepass
#                              VEX_REDIS_SENTINEL_PASSWORD (their own)
#   VEX_REDIS_SENTINEL_MASTER  the monitored master's name
#   VEX_REDIS_SENTINEL_DATA_PORTS  master and replica, comma-separated ports (their roles
#                              change when a test fails over); requirepass and masterauth
#                              VEX_REDIS_SENTINEL_DATA_PASSWORD
#   VEX_REDIS_SENTINEL_PASSWORD VEX_REDIS_SENTINEL_DATA_PASSWORD

# The VEX_ variables are exported by name from a list: SC2034 cannot see it.
# shellcheck disable=SC2034

# PostgreSQL 15 is Debian 12's; on a newer Debian the newest installed major
# version stands in for it.
_vex_svc_pgbin=/usr/lib/postgresql/15/bin
if [[ ! -x $_vex_svc_pgbin/initdb ]]; then
  for _vex_svc_d in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V); do
    _vex_svc_pgbin=$_vex_svc_d
  done
  unset _vex_svc_d
fi
_vex_svc_vars=(
  VEX_SERVICES_ROOT
  VEX_TLS_CA VEX_TLS_SERVER_CERT VEX_TLS_SERVER_KEY VEX_TLS_CLIENT_CERT VEX_TLS_CLIENT_KEY
  VEX_TLS_OTHER_CA VEX_TLS_OTHER_CLIENT_CERT VEX_TLS_OTHER_CLIENT_KEY
  VEX_TLS_OTHER_HOST_CERT VEX_TLS_OTHER_HOST_KEY
  VEX_PG_HOST VEX_PG_PORT VEX_PG_TLS_PORT VEX_PG_USER VEX_PG_PASSWORD VEX_PG_DB
  VEX_PG_SUPER_USER VEX_PG_SUPER_PASSWORD
  VEX_MYSQL_HOST VEX_MYSQL_PORT VEX_MYSQL_TLS_PORT VEX_MYSQL_USER VEX_MYSQL_PASSWORD VEX_MYSQL_DB
  VEX_MYSQL_LIMITED_USER VEX_MYSQL_LIMITED_PASSWORD VEX_MYSQL_LIMITED_SMOKE_USER
  VEX_MYSQL_FILE_USER VEX_MYSQL_FILE_PASSWORD
  VEX_REDIS_HOST VEX_REDIS_PORT VEX_REDIS_TLS_PORT VEX_REDIS_PASSWORD
  VEX_REDIS_KEYS_USER VEX_REDIS_NOINFO_USER VEX_REDIS_ACL_PASSWORD VEX_REDIS_WRONGHOST_TLS_PORT
  VEX_REDIS_CLUSTER_PORTS VEX_REDIS_CLUSTER_PASSWORD VEX_REDIS_SENTINEL_PORTS
  VEX_REDIS_SENTINEL_MASTER VEX_REDIS_SENTINEL_DATA_PORTS VEX_REDIS_SENTINEL_PASSWORD
  VEX_REDIS_SENTINEL_DATA_PASSWORD
)

_vex_svc_log() { echo "services: $*" >&2; }

_vex_svc_now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Runs a command as a server's system user when we are root; the servers refuse
# to run as root, and as anyone else they simply run as the caller.
_vex_svc_as() {
  local user=$1
  shift
  if [[ $EUID -eq 0 ]]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

_vex_svc_own() {
  local user=$1
  shift
  if [[ $EUID -eq 0 ]]; then
    chown "$user:$user" "$@"
  fi
}

# A private copy of the server key for one server: the servers insist on a key
# that only their own user can read.
_vex_svc_key_copy() {
  local user=$1 dest=$2
  install -m 0600 "$VEX_TLS_SERVER_KEY" "$dest"
  _vex_svc_own "$user" "$dest"
}

_vex_svc_port_free() {
  local port=$1
  if command -v ss >/dev/null 2>&1; then
    [[ -z "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ]] || return 1
  fi
  # Something answers on this port: taken.
  ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

# Sets the variable named $1 to a free port below the usual ephemeral range, so
# no outgoing connection can be holding it either; ports already handed out in
# this run are skipped.
_vex_svc_pick_port() {
  local var=$1 port i taken v
  for ((i = 0; i < 500; i++)); do
    port=$((20000 + RANDOM % 12000))
    taken=0
    for v in VEX_PG_PORT VEX_PG_TLS_PORT VEX_MYSQL_PORT VEX_MYSQL_TLS_PORT VEX_REDIS_PORT \
      VEX_REDIS_TLS_PORT; do
      [[ "${!v:-}" == "$port" ]] && taken=1
    done
    [[ " ${_vex_svc_redis_ports[*]} " == *" $port "* ]] && taken=1
    if [[ $taken -eq 0 ]] && _vex_svc_port_free "$port"; then
      printf -v "$var" '%s' "$port"
      return 0
    fi
  done
  _vex_svc_log "no free port found"
  return 1
}

# Polls a check command until it succeeds; fails at once when the server's pid
# is gone (when one is given), or after the time limit.
_vex_svc_wait() {
  local what=$1 seconds=$2 pidfile=$3
  shift 3
  local deadline=$((SECONDS + seconds)) pid
  while ! "$@" >/dev/null 2>&1; do
    if [[ -n "$pidfile" && -s "$pidfile" ]]; then
      pid=$(head -n 1 "$pidfile" 2>/dev/null) || pid=
      if [[ -n "$pid" ]] && ! _vex_svc_alive "$pid"; then
        _vex_svc_log "$what exited during start-up"
        return 1
      fi
    fi
    if ((SECONDS >= deadline)); then
      _vex_svc_log "$what not ready after ${seconds}s"
      return 1
    fi
    sleep 0.1
  done
}

_vex_svc_certs() {
  local d=$VEX_SERVICES_ROOT/tls
  mkdir -m 0755 "$d"
  cat >"$d/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[other_host]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong-host.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  local ca
  for ca in ca other-ca; do
    _vex_svc_cert "$d" "$ca" ca ""
  done
  local jobs=() rc=0 j
  _vex_svc_cert "$d" server server ca &
  jobs+=($!)
  _vex_svc_cert "$d" other-host other_host ca &
  jobs+=($!)
  _vex_svc_cert "$d" client client ca &
  jobs+=($!)
  _vex_svc_cert "$d" other-client client other-ca &
  jobs+=($!)
  for j in "${jobs[@]}"; do
    wait "$j" || rc=1
  done
  [[ $rc -eq 0 ]]
  chmod 0644 "$d"/*.crt
}

# One key and its certificate, signed by the CA named last (self-signed without).
_vex_svc_cert() {
  local d=$1 name=$2 ext=$3 ca=$4 subject
  case $name in
    ca) subject="/CN=Vex Test CA" ;;
    other-ca) subject="/CN=Vex Other Test CA" ;;
    server) subject="/CN=localhost" ;;
    other-host) subject="/CN=wrong-host.invalid" ;;
    *) subject="/CN=vex_test" ;;
  esac
  local sign=()
  if [[ -n "$ca" ]]; then
    sign=(-CA "$d/$ca.crt" -CAkey "$d/$ca.key")
  fi
  # Two days of validity: enough for a long session, short enough to matter.
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc \
    -keyout "$d/$name.key" -subj "$subject" -days 2 -config "$d/openssl.cnf" -extensions "$ext" \
    "${sign[@]}" -out "$d/$name.crt" 2>>"$d/openssl.log")
}

_vex_svc_pg_conf() {
  local dir=$1 port=$2 ssl=$3 hba=$4
  cat >>"$dir/postgresql.conf" <<EOF

listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$VEX_SERVICES_ROOT/pg/sock'
max_connections = 200
shared_buffers = 32MB
fsync = off
synchronous_commit = off
full_page_writes = off
ssl = $ssl
EOF
  if [[ "$ssl" == on ]]; then
    cat >>"$dir/postgresql.conf" <<EOF
ssl_cert_file = '$VEX_TLS_SERVER_CERT'
ssl_key_file = '$VEX_SERVICES_ROOT/pg/server.key'
ssl_ca_file = '$VEX_TLS_CA'
EOF
  fi
  printf 'local all all peer\n%s all all 127.0.0.1/32 scram-sha-256\n' "$hba" >"$dir/pg_hba.conf"
}

_vex_svc_pg_check() {
  PGPASSWORD=$VEX_PG_PASSWORD PGCONNECT_TIMEOUT=5 "$_vex_svc_pgbin/psql" -X -q -At \
    "host=127.0.0.1 port=$1 user=$VEX_PG_USER dbname=$VEX_PG_DB $2" -c 'SELECT 1'
}

_vex_svc_pg_init() {
  local pg=$VEX_SERVICES_ROOT/pg bin=$_vex_svc_pgbin
  mkdir -m 0700 "$pg" "$pg/sock"
  _vex_svc_own postgres "$pg" "$pg/sock"

  local locale=C
  if locale -a 2>/dev/null | grep -iE '^c\.utf-?8$' >/dev/null; then
    locale=C.UTF-8
  fi
  _vex_svc_as postgres "$bin/initdb" -D "$pg/tls" -N -E UTF8 --locale="$locale" \
    --auth-local=peer --auth-host=scram-sha-256 >"$pg/initdb.log" 2>&1
  # Single-user mode creates the role and the database before any listener is
  # up; the password reaches the server on stdin, never on a command line.
  printf "CREATE ROLE %s LOGIN PASSWORD '%s'\nCREATE DATABASE %s OWNER %s\n%s\n" \
    "$VEX_PG_USER" "$VEX_PG_PASSWORD" "$VEX_PG_DB" "$VEX_PG_USER" \
    "CREATE ROLE $VEX_PG_SUPER_USER LOGIN SUPERUSER PASSWORD '$VEX_PG_SUPER_PASSWORD'" |
    _vex_svc_as postgres "$bin/postgres" --single -D "$pg/tls" -c exit_on_error=on -c fsync=off \
      postgres >"$pg/bootstrap.log" 2>&1
  # One port per cluster: the second cluster is a copy of the first.
  cp -a "$pg/tls" "$pg/plain"
}

_vex_svc_pg_start() {
  local pg=$VEX_SERVICES_ROOT/pg bin=$_vex_svc_pgbin
  _vex_svc_key_copy postgres "$pg/server.key"
  _vex_svc_pg_conf "$pg/tls" "$VEX_PG_TLS_PORT" on hostssl
  _vex_svc_pg_conf "$pg/plain" "$VEX_PG_PORT" off hostnossl

  local name jobs=() rc=0 j
  for name in tls plain; do
    _vex_svc_as postgres "$bin/pg_ctl" -D "$pg/$name" -l "$pg/$name.log" -w -t 60 -s start \
      >"$pg/$name-ctl.log" 2>&1 &
    jobs+=($!)
  done
  for j in "${jobs[@]}"; do
    wait "$j" || rc=1
  done
  if [[ $rc -ne 0 ]]; then
    _vex_svc_log "PostgreSQL did not start"
    return 1
  fi
  _vex_svc_pg_check "$VEX_PG_TLS_PORT" "sslmode=verify-full sslrootcert=$VEX_TLS_CA" \
    >"$pg/tls-check.log" 2>&1
  _vex_svc_pg_check "$VEX_PG_PORT" "sslmode=disable" >"$pg/plain-check.log" 2>&1
}

_vex_svc_mysql_check() {
  mariadb --defaults-file="$1" --connect-timeout=2 -e 'SELECT 1'
}

# Options shared by mariadb-install-db's bootstrap and both servers; durability
# is traded for speed, and native AIO is off because containers often lack it.
_vex_svc_mysql_common=(
  --skip-name-resolve
  --character-set-server=utf8mb4
  --collation-server=utf8mb4_general_ci
  --innodb-log-file-size=16M
  --innodb-buffer-pool-size=64M
  --innodb-use-native-aio=0
  --innodb-flush-method=nosync
  --innodb-doublewrite=0
  --innodb-flush-log-at-trx-commit=0
)

# mariadbd drops root for the mysql user itself; started by anyone else it
# stays that user.
_vex_svc_mysql_user_opt=()
if [[ $EUID -eq 0 ]]; then
  _vex_svc_mysql_user_opt=(--user=mysql)
fi

_vex_svc_mysql_init() {
  local my=$VEX_SERVICES_ROOT/mysql
  mkdir -m 0700 "$my" "$my/tmp"
  _vex_svc_own mysql "$my" "$my/tmp"
  # Runs once inside the bootstrap, before any listener is up; FLUSH PRIVILEGES
  # loads the grant tables that bootstrap mode leaves unloaded.
  (umask 077 && cat >"$my/users.sql" <<EOF
FLUSH PRIVILEGES;
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE DATABASE \`$VEX_MYSQL_DB\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER '$VEX_MYSQL_USER'@'%' IDENTIFIED BY '$VEX_MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON \`$VEX_MYSQL_DB\`.* TO '$VEX_MYSQL_USER'@'%';
GRANT ALL PRIVILEGES ON \`vex\\_test\\_%\`.* TO '$VEX_MYSQL_USER'@'%';
CREATE USER '$VEX_MYSQL_LIMITED_USER'@'%' IDENTIFIED BY '$VEX_MYSQL_LIMITED_PASSWORD' WITH MAX_USER_CONNECTIONS 1;
GRANT ALL PRIVILEGES ON \`$VEX_MYSQL_DB\`.* TO '$VEX_MYSQL_LIMITED_USER'@'%';
CREATE USER '$VEX_MYSQL_LIMITED_SMOKE_USER'@'%' IDENTIFIED BY '$VEX_MYSQL_LIMITED_PASSWORD' WITH MAX_USER_CONNECTIONS 1;
GRANT ALL PRIVILEGES ON \`$VEX_MYSQL_DB\`.* TO '$VEX_MYSQL_LIMITED_SMOKE_USER'@'%';
CREATE USER '$VEX_MYSQL_FILE_USER'@'%' IDENTIFIED BY '$VEX_MYSQL_FILE_PASSWORD';
GRANT ALL PRIVILEGES ON \`$VEX_MYSQL_DB\`.* TO '$VEX_MYSQL_FILE_USER'@'%';
GRANT FILE, PROCESS ON *.* TO '$VEX_MYSQL_FILE_USER'@'%';
GRANT SELECT ON mysql.* TO '$VEX_MYSQL_FILE_USER'@'%';
EOF
  )
  _vex_svc_own mysql "$my/users.sql"
  mariadb-install-db --no-defaults "${_vex_svc_mysql_user_opt[@]}" --datadir="$my/plain" \
    --auth-root-authentication-method=socket --skip-test-db --extra-file="$my/users.sql" \
    "${_vex_svc_mysql_common[@]}" >"$my/install.log" 2>&1
  rm -f "$my/users.sql"
  cp -a "$my/plain" "$my/tls"
}

_vex_svc_mysql_start() {
  local my=$VEX_SERVICES_ROOT/mysql name port extra
  _vex_svc_key_copy mysql "$my/server.key"

  for name in plain tls; do
    if [[ $name == plain ]]; then
      port=$VEX_MYSQL_PORT
      extra=(--skip-ssl)
    else
      port=$VEX_MYSQL_TLS_PORT
      extra=(--ssl-cert="$VEX_TLS_SERVER_CERT" --ssl-key="$my/server.key" --ssl-ca="$VEX_TLS_CA"
        --require-secure-transport=ON)
    fi
    # mariadbd does not fork: $! is the server itself, written down at once so
    # services_stop finds it even if start-up fails before its pid file exists.
    mariadbd --no-defaults "${_vex_svc_mysql_user_opt[@]}" --datadir="$my/$name" --port="$port" \
      --bind-address=127.0.0.1 --socket="$my/$name.sock" --pid-file="$my/$name.pid" \
      --log-error="$my/$name.log" --tmpdir="$my/tmp" --max-connections=300 \
      "${_vex_svc_mysql_common[@]}" "${extra[@]}" </dev/null >>"$my/$name.out.log" 2>&1 &
    echo $! >"$VEX_SERVICES_ROOT/pids/mariadbd-$name"

    (umask 077 && {
      printf '[client]\nhost=127.0.0.1\nport=%s\nuser=%s\npassword=%s\ndatabase=%s\n' \
        "$port" "$VEX_MYSQL_USER" "$VEX_MYSQL_PASSWORD" "$VEX_MYSQL_DB"
      if [[ $name == tls ]]; then
        printf 'ssl-ca=%s\nssl-verify-server-cert\n' "$VEX_TLS_CA"
      else
        printf 'skip-ssl\n'
      fi
    } >"$my/client-$name.cnf")
  done
  for name in plain tls; do
    _vex_svc_wait "MariaDB ($name)" 60 "$VEX_SERVICES_ROOT/pids/mariadbd-$name" \
      _vex_svc_mysql_check "$my/client-$name.cnf"
  done
}

_vex_svc_redis_ping() {
  [[ "$(REDISCLI_AUTH=$VEX_REDIS_PASSWORD redis-cli -h 127.0.0.1 "$@" PING 2>/dev/null)" == PONG ]]
}

_vex_svc_redis() {
  local rd=$VEX_SERVICES_ROOT/redis
  mkdir -m 0700 "$rd"
  _vex_svc_own redis "$rd"
  (umask 077 && cat >"$rd/redis.conf" <<EOF
bind 127.0.0.1
port $VEX_REDIS_PORT
protected-mode yes
requirepass $VEX_REDIS_PASSWORD
daemonize yes
pidfile $rd/redis.pid
logfile $rd/redis.log
dir $rd
save ""
appendonly no
user $VEX_REDIS_KEYS_USER on >$VEX_REDIS_ACL_PASSWORD ~vex:limited:* &* +@all
user $VEX_REDIS_NOINFO_USER on >$VEX_REDIS_ACL_PASSWORD ~* &* +@all -info -memory
EOF
  )
  if [[ -n "$VEX_REDIS_TLS_PORT" ]]; then
    _vex_svc_key_copy redis "$rd/server.key"
    cat >>"$rd/redis.conf" <<EOF
tls-port $VEX_REDIS_TLS_PORT
tls-cert-file $VEX_TLS_SERVER_CERT
tls-key-file $rd/server.key
tls-ca-cert-file $VEX_TLS_CA
tls-auth-clients optional
EOF
  fi
  _vex_svc_own redis "$rd/redis.conf"
  _vex_svc_as redis redis-server "$rd/redis.conf" </dev/null >"$rd/start.log" 2>&1
  _vex_svc_wait "Redis" 30 "$rd/redis.pid" _vex_svc_redis_ping -p "$VEX_REDIS_PORT"
  if [[ -n "$VEX_REDIS_TLS_PORT" ]] && redis-cli --help 2>&1 | grep -e '--tls' >/dev/null; then
    _vex_svc_wait "Redis (TLS)" 30 "$rd/redis.pid" \
      _vex_svc_redis_ping --tls --cacert "$VEX_TLS_CA" -p "$VEX_REDIS_TLS_PORT"
  fi
}

# Ports, passwords and names of the Redis servers beyond the standalone one;
# run in the caller's shell so the values outlive the start-up subshells.
_vex_svc_redis_ports=()
_vex_svc_redis_assign() {
  local secret i
  VEX_REDIS_KEYS_USER=vex_keys
  VEX_REDIS_NOINFO_USER=vex_noinfo
  VEX_REDIS_SENTINEL_MASTER=vexmaster
  secret=$(openssl rand -hex 64) || return 1
  VEX_REDIS_ACL_PASSWORD=${secret:0:32}
  VEX_REDIS_CLUSTER_PASSWORD=${secret:32:32}
  VEX_REDIS_SENTINEL_PASSWORD=${secret:64:32}
  VEX_REDIS_SENTINEL_DATA_PASSWORD=${secret:96:32}
  # Cluster: three client ports and three bus ports; sentinel set: master,
  # replica and three sentinels; one TLS server with the wrong host's name.
  _vex_svc_redis_ports=()
  for ((i = 0; i < 12; i++)); do
    # Not a local: the picker's own locals would hide it.
    _vex_svc_pick_port _vex_svc_redis_port || return 1
    _vex_svc_redis_ports+=("$_vex_svc_redis_port")
  done
  local p=("${_vex_svc_redis_ports[@]}")
  VEX_REDIS_CLUSTER_PORTS="${p[0]},${p[1]},${p[2]}"
  _vex_svc_redis_bus_ports="${p[3]},${p[4]},${p[5]}"
  VEX_REDIS_SENTINEL_DATA_PORTS="${p[6]},${p[7]}"
  VEX_REDIS_SENTINEL_PORTS="${p[8]},${p[9]},${p[10]}"
  VEX_REDIS_WRONGHOST_TLS_PORT=''
  if [[ -n "${VEX_REDIS_TLS_PORT:-}" ]]; then
    VEX_REDIS_WRONGHOST_TLS_PORT=${p[11]}
  fi
}

# Writes the configuration of one redis-server (or sentinel) into its own
# folder $VEX_SERVICES_ROOT/redis-$name and starts it; the configuration's
# body comes on stdin. A key file named last is copied in for the server.
_vex_svc_redis_node() {
  local name=$1 port=$2 bin=${3:-redis-server} key=${4:-} d
  d=$VEX_SERVICES_ROOT/redis-$name
  mkdir -m 0700 "$d"
  (umask 077 && {
    printf 'bind 127.0.0.1\nport %s\nprotected-mode yes\ndaemonize yes\n' "$port"
    printf 'pidfile %s/server.pid\nlogfile %s/server.log\ndir %s\n' "$d" "$d" "$d"
    [[ $bin == redis-sentinel ]] || printf 'save ""\nappendonly no\n'
    cat
  } >"$d/redis.conf")
  if [[ -n "$key" ]]; then
    install -m 0600 "$key" "$d/server.key"
  fi
  _vex_svc_own redis "$d" "$d"/*
  _vex_svc_as redis "$bin" "$d/redis.conf" </dev/null >"$d/start.log" 2>&1
}

_vex_svc_redis_wronghost() {
  [[ -n "${VEX_REDIS_WRONGHOST_TLS_PORT:-}" ]] || return 0
  local d=$VEX_SERVICES_ROOT/redis-wronghost
  _vex_svc_redis_node wronghost 0 redis-server "$VEX_TLS_OTHER_HOST_KEY" <<EOF
requirepass $VEX_REDIS_PASSWORD
tls-port $VEX_REDIS_WRONGHOST_TLS_PORT
tls-cert-file $VEX_TLS_OTHER_HOST_CERT
tls-key-file $d/server.key
tls-ca-cert-file $VEX_TLS_CA
tls-auth-clients no
EOF
  _vex_svc_wait "Redis (wrong-host TLS)" 30 "$d/server.pid" _vex_svc_redis_ping --tls --insecure \
    -p "$VEX_REDIS_WRONGHOST_TLS_PORT"
}

_vex_svc_redis_cluster_ping() {
  [[ "$(REDISCLI_AUTH=$VEX_REDIS_CLUSTER_PASSWORD redis-cli -h 127.0.0.1 -p "$1" PING \
    2>/dev/null)" == PONG ]]
}

_vex_svc_redis_cluster_ok() {
  local port
  for port in ${VEX_REDIS_CLUSTER_PORTS//,/ }; do
    REDISCLI_AUTH=$VEX_REDIS_CLUSTER_PASSWORD redis-cli -h 127.0.0.1 -p "$port" CLUSTER INFO \
      2>/dev/null | grep -q '^cluster_state:ok' || return 1
  done
}

_vex_svc_redis_cluster() {
  local ports bus i addrs=()
  IFS=, read -ra ports <<<"$VEX_REDIS_CLUSTER_PORTS"
  IFS=, read -ra bus <<<"$_vex_svc_redis_bus_ports"
  for i in 0 1 2; do
    _vex_svc_redis_node "cluster-$i" "${ports[$i]}" <<EOF
requirepass $VEX_REDIS_CLUSTER_PASSWORD
masterauth $VEX_REDIS_CLUSTER_PASSWORD
cluster-enabled yes
cluster-port ${bus[$i]}
cluster-config-file $VEX_SERVICES_ROOT/redis-cluster-$i/nodes.conf
cluster-node-timeout 5000
EOF
    addrs+=("127.0.0.1:${ports[$i]}")
  done
  for i in 0 1 2; do
    _vex_svc_wait "Redis cluster node $i" 30 "$VEX_SERVICES_ROOT/redis-cluster-$i/server.pid" \
      _vex_svc_redis_cluster_ping "${ports[$i]}"
  done
  # redis-cli waits for the join without a limit of its own.
  REDISCLI_AUTH=$VEX_REDIS_CLUSTER_PASSWORD timeout 60 redis-cli --cluster create "${addrs[@]}" \
    --cluster-yes >"$VEX_SERVICES_ROOT/redis-cluster-0/create.log" 2>&1
  _vex_svc_wait "Redis cluster" 60 "" _vex_svc_redis_cluster_ok
}

_vex_svc_redis_sentinel_ok() {
  local port
  for port in ${VEX_REDIS_SENTINEL_PORTS//,/ }; do
    REDISCLI_AUTH=$VEX_REDIS_SENTINEL_PASSWORD redis-cli -h 127.0.0.1 -p "$port" \
      SENTINEL REPLICAS "$VEX_REDIS_SENTINEL_MASTER" 2>/dev/null | grep -q '^flags$' || return 1
    # Each sentinel must know the other two before a failover can be agreed on.
    [[ "$(REDISCLI_AUTH=$VEX_REDIS_SENTINEL_PASSWORD redis-cli -h 127.0.0.1 -p "$port" \
      SENTINEL SENTINELS "$VEX_REDIS_SENTINEL_MASTER" 2>/dev/null | grep -c '^runid$')" -ge 2 ]] ||
      return 1
  done
}

_vex_svc_redis_sentinel() {
  local data sent i
  IFS=, read -ra data <<<"$VEX_REDIS_SENTINEL_DATA_PORTS"
  IFS=, read -ra sent <<<"$VEX_REDIS_SENTINEL_PORTS"
  local auth="requirepass $VEX_REDIS_SENTINEL_DATA_PASSWORD
masterauth $VEX_REDIS_SENTINEL_DATA_PASSWORD"
  _vex_svc_redis_node sentinel-master "${data[0]}" <<<"$auth"
  _vex_svc_redis_node sentinel-replica "${data[1]}" <<EOF
$auth
replicaof 127.0.0.1 ${data[0]}
EOF
  for i in 0 1 2; do
    _vex_svc_redis_node "sentinel-$i" "${sent[$i]}" redis-sentinel <<EOF
requirepass $VEX_REDIS_SENTINEL_PASSWORD
sentinel sentinel-pass $VEX_REDIS_SENTINEL_PASSWORD
sentinel monitor $VEX_REDIS_SENTINEL_MASTER 127.0.0.1 ${data[0]} 2
sentinel auth-pass $VEX_REDIS_SENTINEL_MASTER $VEX_REDIS_SENTINEL_DATA_PASSWORD
sentinel down-after-milliseconds $VEX_REDIS_SENTINEL_MASTER 3000
sentinel failover-timeout $VEX_REDIS_SENTINEL_MASTER 10000
EOF
  done
  _vex_svc_wait "Redis sentinels" 60 "" _vex_svc_redis_sentinel_ok
}

# Runs in a subshell with errexit on; the three servers start side by side.
_vex_svc_run() {
  # Names the command that failed; a failing "return" only passes a failure up.
  trap '[[ $BASH_COMMAND == return* ]] || _vex_svc_log "failed: $BASH_COMMAND"' ERR
  cd "$VEX_SERVICES_ROOT"
  umask 022
  mkdir "$VEX_SERVICES_ROOT/pids"
  # The slow data-folder set-ups run beside the certificates; the servers
  # start once both are there.
  _vex_svc_parallel _vex_svc_certs _vex_svc_pg_init _vex_svc_mysql_init
  _vex_svc_parallel _vex_svc_pg_start _vex_svc_mysql_start _vex_svc_redis \
    _vex_svc_redis_wronghost _vex_svc_redis_cluster _vex_svc_redis_sentinel
}

# Runs each named function in a background subshell and waits for all of them,
# so none can go on starting a server after another one failed.
_vex_svc_parallel() {
  local jobs=() rc=0 f j
  for f in "$@"; do
    ("$f") &
    jobs+=($!)
  done
  for j in "${jobs[@]}"; do
    wait "$j" || rc=1
  done
  return "$rc"
}

_vex_svc_print_logs() {
  local f
  while IFS= read -r f; do
    # openssl only draws its "-----" separators there when all went well.
    grep -qv '^-*$' "$f" || continue
    echo "----- ${f#"$VEX_SERVICES_ROOT"/} (last 60 lines) -----" >&2
    tail -n 60 "$f" >&2 || true
  done < <(find "$VEX_SERVICES_ROOT" -name '*.log' -type f -size +0 2>/dev/null | sort)
}

_vex_svc_check_tools() {
  local t missing=()
  for t in "$_vex_svc_pgbin/initdb" "$_vex_svc_pgbin/pg_ctl" "$_vex_svc_pgbin/postgres" \
    "$_vex_svc_pgbin/psql"; do
    [[ -x "$t" ]] || missing+=("$t")
  done
  for t in mariadb-install-db mariadbd mariadb redis-server redis-sentinel redis-cli openssl; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  if [[ $EUID -eq 0 ]]; then
    command -v runuser >/dev/null 2>&1 || missing+=(runuser)
    for t in postgres mysql redis; do
      id -u "$t" >/dev/null 2>&1 || missing+=("user $t")
    done
  fi
  if ((${#missing[@]})); then
    _vex_svc_log "missing: ${missing[*]} (run scripts/install-deps.sh)"
    return 1
  fi
}

services_start() {
  if [[ -n "${VEX_SERVICES_ROOT:-}" && -d "$VEX_SERVICES_ROOT" ]]; then
    _vex_svc_log "already started in $VEX_SERVICES_ROOT; call services_stop first"
    return 1
  fi
  _vex_svc_check_tools || return 1
  local t0
  t0=$(_vex_svc_now_ms)

  # The servers' users must reach the folder, and socket paths must stay short.
  local base=${TMPDIR:-/tmp}
  if [[ ${#base} -gt 40 ]] ||
    { [[ $EUID -eq 0 ]] && ! runuser -u postgres -- test -x "$base" 2>/dev/null; }; then
    base=/tmp
  fi
  VEX_SERVICES_ROOT=$(mktemp -d "$base/vex-services.XXXXXXXX") || return 1
  chmod 0755 "$VEX_SERVICES_ROOT"
  export VEX_SERVICES_ROOT

  # Assigned here, exported together once everything is up.
  local tls=$VEX_SERVICES_ROOT/tls
  VEX_TLS_CA=$tls/ca.crt
  VEX_TLS_SERVER_CERT=$tls/server.crt
  VEX_TLS_SERVER_KEY=$tls/server.key
  VEX_TLS_CLIENT_CERT=$tls/client.crt
  VEX_TLS_CLIENT_KEY=$tls/client.key
  VEX_TLS_OTHER_CA=$tls/other-ca.crt
  VEX_TLS_OTHER_CLIENT_CERT=$tls/other-client.crt
  VEX_TLS_OTHER_CLIENT_KEY=$tls/other-client.key
  VEX_TLS_OTHER_HOST_CERT=$tls/other-host.crt
  VEX_TLS_OTHER_HOST_KEY=$tls/other-host.key
  VEX_PG_HOST=127.0.0.1
  VEX_PG_USER=vex_test
  VEX_PG_DB=vex_test
  VEX_MYSQL_HOST=127.0.0.1
  VEX_MYSQL_USER=vex_test
  VEX_MYSQL_DB=vex_test
  VEX_MYSQL_LIMITED_USER=vex_limited
  VEX_MYSQL_LIMITED_SMOKE_USER=vex_limited_smoke
  VEX_MYSQL_FILE_USER=vex_file
  VEX_PG_SUPER_USER=vex_super
  VEX_REDIS_HOST=127.0.0.1
  VEX_PG_PORT='' VEX_PG_TLS_PORT='' VEX_MYSQL_PORT='' VEX_MYSQL_TLS_PORT='' VEX_REDIS_PORT=''
  VEX_REDIS_TLS_PORT=''
  local ok=1
  _vex_svc_pick_port VEX_PG_PORT && _vex_svc_pick_port VEX_PG_TLS_PORT &&
    _vex_svc_pick_port VEX_MYSQL_PORT && _vex_svc_pick_port VEX_MYSQL_TLS_PORT &&
    _vex_svc_pick_port VEX_REDIS_PORT || ok=0
  # Debian builds redis-server with TLS; a build without it gets no TLS port.
  if [[ $ok -eq 1 ]] && ldd "$(command -v redis-server)" 2>/dev/null | grep libssl >/dev/null; then
    _vex_svc_pick_port VEX_REDIS_TLS_PORT || ok=0
  fi
  if [[ $ok -eq 1 ]]; then
    local secret
    secret=$(openssl rand -hex 96) || ok=0
    VEX_PG_PASSWORD=${secret:0:32}
    VEX_MYSQL_PASSWORD=${secret:32:32}
    VEX_MYSQL_LIMITED_PASSWORD=${secret:64:32}
    VEX_REDIS_PASSWORD=${secret:96:32}
    VEX_PG_SUPER_PASSWORD=${secret:128:32}
    VEX_MYSQL_FILE_PASSWORD=${secret:160:32}
  fi
  [[ $ok -eq 1 ]] && { _vex_svc_redis_assign || ok=0; }

  if [[ $ok -eq 1 ]]; then
    # errexit inside the subshell, whatever the caller runs with; the caller's
    # own errexit is paused so a failure comes back here to be cleaned up.
    local had_e=0
    [[ $- == *e* ]] && had_e=1
    set +e
    (
      set -Eeuo pipefail
      _vex_svc_run
    )
    # Not "( ... ) || ok=0": errexit is ignored inside a command that is tested.
    # shellcheck disable=SC2181
    [[ $? -eq 0 ]] || ok=0
    [[ $had_e -eq 1 ]] && set -e
  fi

  if [[ $ok -ne 1 ]]; then
    _vex_svc_log "start failed; logs follow"
    _vex_svc_print_logs
    services_stop
    return 1
  fi

  local v
  for v in "${_vex_svc_vars[@]}"; do
    if [[ -n "${!v:-}" ]]; then
      export "${v?}"
    else
      unset "$v"
    fi
  done
  local tls_note="TLS $VEX_REDIS_TLS_PORT"
  [[ -n "${VEX_REDIS_TLS_PORT:-}" ]] || tls_note="no TLS: redis-server built without it"
  _vex_svc_log "PostgreSQL $VEX_PG_PORT (TLS $VEX_PG_TLS_PORT), MariaDB $VEX_MYSQL_PORT" \
    "(TLS $VEX_MYSQL_TLS_PORT), Redis $VEX_REDIS_PORT ($tls_note) ready in" \
    "$(($(_vex_svc_now_ms) - t0)) ms under $VEX_SERVICES_ROOT"
}

# Prints "pid signal" for every server process found in the folder.
_vex_svc_server_pids() {
  local root=$1 f pid comm sig
  for f in "$root"/pg/*/postmaster.pid "$root"/mysql/*.pid "$root"/pids/* "$root"/redis/*.pid \
    "$root"/redis-*/*.pid; do
    [[ -f "$f" ]] || continue
    pid=$(head -n 1 "$f" 2>/dev/null) || continue
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    # A pid file can outlive its server; never signal a process that is not ours.
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    case $comm in
      postgres) sig=INT ;; # fast shutdown: open sessions are ended, not awaited
      mariadbd | mysqld | redis-server | redis-sentinel) sig=TERM ;;
      *) continue ;;
    esac
    echo "$pid $sig"
  done | sort -u
}

_vex_svc_alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

_vex_svc_wait_gone() {
  local seconds=$1 pid left
  shift
  local deadline=$((SECONDS + seconds))
  while :; do
    left=0
    for pid in "$@"; do
      _vex_svc_alive "$pid" && left=1
    done
    [[ $left -eq 0 ]] && return 0
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

services_stop() {
  local root=${VEX_SERVICES_ROOT:-}
  if [[ -z "$root" ]]; then
    return 0
  fi
  if [[ -d "$root" ]]; then
    local pids=() pid sig
    while read -r pid sig; do
      kill "-$sig" "$pid" 2>/dev/null || true
      pids+=("$pid")
    done < <(_vex_svc_server_pids "$root")
    if ((${#pids[@]})); then
      if ! _vex_svc_wait_gone 20 "${pids[@]}"; then
        for pid in "${pids[@]}"; do
          if _vex_svc_alive "$pid"; then
            _vex_svc_log "pid $pid did not stop; killing it"
            kill -KILL "$pid" 2>/dev/null || true
          fi
        done
        _vex_svc_wait_gone 5 "${pids[@]}" || _vex_svc_log "some servers are still running"
      fi
    fi
    rm -rf "$root" || true
  fi
  local v
  for v in "${_vex_svc_vars[@]}"; do
    unset "$v"
  done
  return 0
}
