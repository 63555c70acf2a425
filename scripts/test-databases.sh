#!/usr/bin/env bash
# Starts and stops the database servers the tests use: a MariaDB and a Firebird 3 server, both
# bound to 127.0.0.1 on free ports, with data under the state directory and random passwords.
#
#   test-databases.sh start [STATE_DIR]   idempotent: leaves running servers alone
#   test-databases.sh stop  [STATE_DIR]   stops them by PID and removes their data
#   test-databases.sh stop-firebird|start-firebird [STATE_DIR]
#                                         stops or starts the Firebird server alone, data kept
#
# STATE_DIR defaults to build/test-databases. Its file "env" holds the connection settings
# (KEY=VALUE lines, mode 600) for the tests:
#   TESSARIN_MYSQL_HOST/PORT/DATABASE/USER/PASSWORD/PID
#   TESSARIN_FIREBIRD_HOST/PORT/DATABASE/USER/PASSWORD/PID, TESSARIN_FIREBIRD_URL
# Needs (Debian): mariadb-server, firebird3.0-server, firebird3.0-utils, iproute2. Runs as root, no
# systemd.
set -euo pipefail

cmd=${1:-}
here=$(cd "$(dirname "$0")/.." && pwd)
state=${2:-${TESSARIN_DB_STATE_DIR:-$here/build/test-databases}}
mkdir -p "$state"
state=$(cd "$state" && pwd)
envfile=$state/env

log() { echo "test-databases: $*" >&2; }
die() { log "$*"; exit 1; }

random_secret() { od -An -tx1 -N16 /dev/urandom | tr -d ' \n'; }

# Running (a zombie whose parent has not reaped it yet counts as ended).
alive() {
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null || return 1
  [ "$(awk '{print $3}' /proc/"$1"/stat 2>/dev/null)" != Z ]
}

# Something listens on the port. Asked of the kernel, not by connecting: a connection to a port
# in the ephemeral range where nothing listens can connect to itself, and its TIME_WAIT then keeps
# a server from listening there.
port_in_use() { ss -Hltn "sport = :$1" | grep -q .; }

# A free port below the ephemeral range: a client that connects while its server is down (say,
# stopped by a fault run) never gets that port as its own source port, whose self-connection
# would keep the server from listening there again.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    port_in_use "$p" || { echo "$p"; return; }
  done
  die "no free port found"
}

wait_for() {  # wait_for <seconds> <command...>
  local limit=$(($1 * 10)); shift
  for _ in $(seq 1 "$limit"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

stop_pid() {
  local pid=$1
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do alive "$pid" || return 0; sleep 0.1; done
  log "pid $pid did not stop within 30 s: killed"
  kill -KILL "$pid" 2>/dev/null || true
}

read_env() { cat "$envfile" "$envfile.new" 2>/dev/null | grep "^$1=" | head -1 | cut -d= -f2- || true; }

start_mariadb() {
  local dir=$state/mariadb port password pid
  command -v mariadbd >/dev/null || die "mariadbd missing (install mariadb-server)"
  rm -rf "$dir"; mkdir -p "$dir/data"
  mariadb-install-db --no-defaults --datadir="$dir/data" --user=root \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log" >&2; die "mariadb-install-db failed"; }
  port=$(free_port)
  mariadbd --no-defaults --user=root --datadir="$dir/data" --bind-address=127.0.0.1 --port="$port" \
    --socket="$dir/my.sock" --pid-file="$dir/my.pid" --log-error="$dir/my.err" --skip-name-resolve \
    --innodb-buffer-pool-size=64M --max-connections=300 </dev/null >/dev/null 2>&1 &
  pid=$!
  wait_for 60 mariadb-admin --no-defaults -S "$dir/my.sock" -uroot ping ||
    { cat "$dir/my.err" >&2; die "MariaDB did not start"; }
  password=$(random_secret)
  mariadb --no-defaults -S "$dir/my.sock" -uroot -e "CREATE DATABASE IF NOT EXISTS Tessarin;
    CREATE USER 'tess'@'127.0.0.1' IDENTIFIED BY '$password';
    GRANT ALL ON Tessarin.* TO 'tess'@'127.0.0.1';"
  {
    echo "TESSARIN_MYSQL_HOST=127.0.0.1"
    echo "TESSARIN_MYSQL_PORT=$port"
    echo "TESSARIN_MYSQL_DATABASE=Tessarin"
    echo "TESSARIN_MYSQL_USER=tess"
    echo "TESSARIN_MYSQL_PASSWORD=$password"
    echo "TESSARIN_MYSQL_PID=$pid"
  } >>"$envfile.new"
  log "MariaDB on 127.0.0.1:$port (pid $pid)"
}

# The server of the tests runs from a Firebird root folder of its own (the FIREBIRD variable): its
# own firebird.conf (address, port, security database), databases.conf and security database, the
# installed engine, plug-ins and messages linked in. Nothing under /etc/firebird and no system
# password is touched, so several runs (and any other Firebird user of the machine) keep apart.
firebird_installed_root=/usr/lib/x86_64-linux-gnu/firebird/3.0
make_firebird_root() {  # make_firebird_root <root> <port>
  local root=$1 port=$2 item
  mkdir -p "$root"
  for item in plugins intl lib UDF firebird.msg plugins.conf fbtrace.conf; do
    [ -e "$firebird_installed_root/$item" ] && ln -sfn "$firebird_installed_root/$item" "$root/$item"
  done
  cat >"$root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security3.fdb
UdfAccess = None
CONF
  printf 'security.db = %s/security3.fdb\n{\n\tRemoteAccess = false\n}\n' "$root" >"$root/databases.conf"
  [ -f "$root/security3.fdb" ] || cp /var/lib/firebird/3.0/system/security3.fdb "$root/security3.fdb"
}

# launch_firebird_server <dir> <port>: starts the server (configured for that port) with its
# lock folder under <dir>, waits for the port, prints the server's PID.
launch_firebird_server() {
  local dir=$1 port=$2 pid child
  rm -rf "$dir/lock"; mkdir -p "$dir/lock"; chown firebird:firebird "$dir/lock"
  FIREBIRD=$dir/root FIREBIRD_LOCK=$dir/lock runuser -u firebird -- /usr/sbin/firebird </dev/null >>"$dir/server.log" 2>&1 &
  pid=$!
  wait_for 30 port_in_use "$port" || { cat "$dir/server.log" >&2; die "Firebird server did not start"; }
  # runuser stays as the parent of the server: record the server itself.
  child=$(cat /proc/"$pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 . || true)
  [ -n "$child" ] && pid=$child
  echo "$pid"
}

# Stopping and starting the Firebird server of a running state again, its data kept (fault runs).
stop_firebird_only() { stop_pid "$(read_env TESSARIN_FIREBIRD_PID)"; }
start_firebird_only() {
  local dir=$state/firebird port pid
  port=$(read_env TESSARIN_FIREBIRD_PORT)
  [ -n "$port" ] || die "no Firebird server was started in $state"
  alive "$(read_env TESSARIN_FIREBIRD_PID)" && return 0
  # The stopped server's closed connections hold the port a while (TIME_WAIT), and the server
  # does not listen with address reuse: try again until it can listen.
  for _ in $(seq 1 60); do
    pid=$(launch_firebird_server "$dir" "$port" 2>/dev/null) && break
    sleep 2
  done
  [ -n "$pid" ] || { cat "$dir/server.log" >&2; die "Firebird server did not start again"; }
  sed -i "s/^TESSARIN_FIREBIRD_PID=.*/TESSARIN_FIREBIRD_PID=$pid/" "$envfile"
  log "Firebird server on 127.0.0.1:$port again (pid $pid)"
}

start_firebird() {
  local dir=$state/firebird port password pid
  [ -x /usr/sbin/firebird ] || die "/usr/sbin/firebird missing (install firebird3.0-server)"
  command -v isql-fb >/dev/null || die "isql-fb missing (install firebird3.0-utils)"
  id firebird >/dev/null 2>&1 || die "user firebird missing (install firebird3.0-server)"
  [ -f /var/lib/firebird/3.0/system/security3.fdb ] || die "the installed security database is missing (install firebird3.0-server)"
  rm -rf "$dir"; mkdir -p "$dir/lock" "$dir/data"
  port=$(free_port)
  password=$(random_secret)
  make_firebird_root "$dir/root" "$port"
  # SYSDBA of the private security database gets a random password (the server is not running,
  # so the embedded engine may open it).
  echo "create or alter user SYSDBA password '$password' using plugin Srp; commit;" |
    FIREBIRD=$dir/root FIREBIRD_LOCK=$dir/lock isql-fb -q -user SYSDBA "$dir/root/security3.fdb" >"$dir/secdb.log" 2>&1 ||
    { cat "$dir/secdb.log" >&2; die "setting the SYSDBA password failed"; }
  chown -R firebird:firebird "$dir"
  chmod 755 "$state" "$dir"
  runuser -u firebird -- test -w "$dir/data" ||
    die "user firebird cannot write $dir/data (every folder above it must be world-searchable)"
  pid=$(launch_firebird_server "$dir" "$port")
  local url="inet://127.0.0.1:$port/$dir/data/tessarin.fdb"
  echo "create database '$url' user SYSDBA password '$password' default character set UTF8;" |
    isql-fb -q >"$dir/create.log" 2>&1 || { cat "$dir/create.log" >&2; die "creating the Firebird database failed"; }
  {
    echo "TESSARIN_FIREBIRD_HOST=127.0.0.1"
    echo "TESSARIN_FIREBIRD_PORT=$port"
    echo "TESSARIN_FIREBIRD_DATABASE=$dir/data/tessarin.fdb"
    echo "TESSARIN_FIREBIRD_URL=$url"
    echo "TESSARIN_FIREBIRD_USER=SYSDBA"
    echo "TESSARIN_FIREBIRD_PASSWORD=$password"
    echo "TESSARIN_FIREBIRD_PID=$pid"
  } >>"$envfile.new"
  log "Firebird server on 127.0.0.1:$port (pid $pid)"
}

do_stop() {
  stop_pid "$(read_env TESSARIN_MYSQL_PID)"
  stop_pid "$(read_env TESSARIN_FIREBIRD_PID)"
  rm -rf "$state/mariadb" "$state/firebird" "$envfile" "$envfile.new"
}

do_start() {
  if alive "$(read_env TESSARIN_MYSQL_PID)" && alive "$(read_env TESSARIN_FIREBIRD_PID)"; then
    log "already running ($envfile)"
    return
  fi
  do_stop
  mkdir -p "$state"
  (umask 077 && : >"$envfile.new")
  trap 'do_stop' EXIT  # a failed start leaves nothing running
  start_mariadb
  start_firebird
  trap - EXIT
  mv "$envfile.new" "$envfile"
  chmod 600 "$envfile"
}

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  stop-firebird) stop_firebird_only ;;
  start-firebird) start_firebird_only ;;
  *) echo "usage: $0 start|stop|stop-firebird|start-firebird [STATE_DIR]" >&2; exit 2 ;;
esac
