#!/usr/bin/env bash
# The multi-instance set-up on 127.0.0.1: a three-node MariaDB Galera cluster (node 1
# bootstrapped, nodes 2 and 3 joining by rsync state transfer), HAProxy in front of the database
# nodes (TCP, mysql-check health checks) and in front of GALERA_INSTANCES (default 2) tessarind
# instances in smWeb (HTTP, health check on cls=test), each configured with the cluster through
# the database balancer, with [DataSource] CausalReads=1, and the development identity service.
# Every port is a free one chosen at start and kept in DIR/env (restarts reuse it).
#
#   bash scripts/galera-cluster.sh start DIR     (GALERA_INSTANCES, GALERA_BUILD_DIR: a build tree
#                                                 with tessarind, tessarin, resource_file,
#                                                 tessarin-dev-identity, tessarin_dbtool)
#   bash scripts/galera-cluster.sh stop DIR      stops every process started here
#   bash scripts/galera-cluster.sh kill-node DIR N | start-node DIR N          (N = 1..3; kill -9)
#   bash scripts/galera-cluster.sh kill-instance DIR I | start-instance DIR I  (I = 1..instances)
#
# DIR/env holds HTTP_PORT (the instances' balancer), DB_PORT (the database balancer), STATS_PORT (the
# balancer's server states),
# NODE_PORT_N, INSTANCE_PORT_I, INSTANCES, IDS_PORT, DB_USER, DB_PASSWORD, DB_NAME.
# Needs: mariadb-server, galera-4, rsync, haproxy (Debian).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|kill-node|start-node|kill-instance|start-instance DIR [N]" >&2; exit 2; }
build=${GALERA_BUILD_DIR:-$top/build/release}

for tool in mariadbd mariadb-install-db haproxy rsync; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "galera-cluster: $tool is missing (apt-get install mariadb-server galera-4 haproxy rsync)" >&2; exit 1; }
done
[ -f /usr/lib/galera/libgalera_smm.so ] || { echo "galera-cluster: galera-4 is missing" >&2; exit 1; }
export PATH=$PATH:/usr/sbin

free_port() {  # below the ephemeral range, so that no outgoing connection takes it meanwhile
  python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(500):
    p = random.randrange(12000, low)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        s.close()'
}
env_value() { grep "^$1=" "$dir/env" | cut -d= -f2-; }
running() {  # a live process (a zombie left by kill -9 is not)
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null
}
wait_for() {  # CONDITION-COMMAND TENTHS WHAT
  for _ in $(seq 1 "$2"); do eval "$1" && return 0; sleep 0.1; done
  echo "galera-cluster: $3" >&2; return 1
}

# Whether the balancer has marked server $2 of proxy $1 up (its health checks passed "rise" times).
balancer_marks_up() {
  curl -sf "http://127.0.0.1:$(env_value STATS_PORT)/;csv" | awk -F, -v p="$1" -v s="$2" '$1 == p && $2 == s { up = ($18 == "UP") } END { exit !up }'
}

node_client() { mariadb --no-defaults -uroot --socket="$dir/n$1/mysqld.sock" -N -B "${@:2}"; }
node_state() { node_client "$1" -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2; }

write_node_config() {
  local n=$1 d="$dir/n$1"
  local client group ist sst
  client=$(env_value "NODE_PORT_$n"); group=$(env_value "GROUP_PORT_$n")
  ist=$(env_value "IST_PORT_$n"); sst=$(env_value "SST_PORT_$n")
  cat >"$d/node.cnf" <<CNF
[mysqld]
user=root
datadir=$d/data
socket=$d/mysqld.sock
pid-file=$d/mysqld.pid
log-error=$d/error.log
port=$client
bind-address=127.0.0.1
skip-name-resolve
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
innodb_buffer_pool_size=32M
innodb_log_file_size=16M
performance_schema=OFF
max_connections=300
wsrep_on=ON
wsrep_provider=/usr/lib/galera/libgalera_smm.so
wsrep_cluster_name=tessarin
wsrep_cluster_address=gcomm://127.0.0.1:$(env_value GROUP_PORT_1),127.0.0.1:$(env_value GROUP_PORT_2),127.0.0.1:$(env_value GROUP_PORT_3)
wsrep_node_address=127.0.0.1:$group
wsrep_node_incoming_address=127.0.0.1:$client
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$sst
wsrep_provider_options="base_port=$group;gmcast.listen_addr=tcp://127.0.0.1:$group;ist.recv_addr=127.0.0.1:$ist;gcache.size=32M;evs.suspect_timeout=PT1S;evs.inactive_timeout=PT3S;evs.install_timeout=PT3S;evs.join_retrans_period=PT0.3S;evs.inactive_check_period=PT0.2S;evs.keepalive_period=PT0.2S"
CNF
}

# Starts node N: the first of a new cluster with --bootstrap, otherwise joining (after a kill -9
# from its recovered position, so that it catches up by IST rather than a full transfer).
start_node() {
  local n=$1 bootstrap=${2:-} d="$dir/n$1" extra=()
  running "$d/mysqld.pid" && return 0
  if [ -n "$bootstrap" ]; then
    extra=(--wsrep-new-cluster)
  else
    chown -R nobody:nogroup "$d/data"   # the rsync state transfer runs as nobody
    if [ -f "$d/data/grastate.dat" ]; then
      local position
      mariadbd --defaults-file="$d/node.cnf" --wsrep-recover >/dev/null 2>&1 || true
      position=$(grep -o 'WSREP: Recovered position: [^ ]*' "$d/error.log" | tail -1 | awk '{print $4}')
      [ -n "$position" ] && [ "${position##*:}" != "-1" ] && extra=(--wsrep-start-position="$position")
    fi
  fi
  mariadbd --defaults-file="$d/node.cnf" "${extra[@]}" >>"$d/stdout.log" 2>&1 &
  echo $! >"$d/mysqld.pid"
  wait_for "[ \"\$(node_state $n)\" = Synced ]" 900 "node $n did not reach Synced (see $d/error.log)"
}

haproxy_config() {
  local cfg="$dir/haproxy.cfg" n i
  {
    echo "global"
    echo "  maxconn 2000"
    echo "defaults"
    echo "  timeout connect 2s"
    echo "  timeout client 60s"
    echo "  timeout server 60s"
    echo "  retries 2"
    echo "  option redispatch"
    echo "  default-server inter 500ms fall 2 rise 2"
    echo "listen galera"
    echo "  bind 127.0.0.1:$(env_value DB_PORT)"
    echo "  mode tcp"
    echo "  balance roundrobin"
    echo "  option mysql-check user haproxy_check post-41"
    # A node marked down has its sessions cut, so that the pool sees them lost at once.
    for n in 1 2 3; do echo "  server node$n 127.0.0.1:$(env_value "NODE_PORT_$n") check on-marked-down shutdown-sessions"; done
    # The balancer's view of its servers (CSV at /;csv), read by balancer_marks_up.
    echo "listen stats"
    echo "  bind 127.0.0.1:$(env_value STATS_PORT)"
    echo "  mode http"
    echo "  stats enable"
    echo "  stats uri /"
    echo "listen tessarin"
    echo "  bind 127.0.0.1:$(env_value HTTP_PORT)"
    echo "  mode http"
    echo "  balance roundrobin"
    echo "  retry-on conn-failure"   # never resends a request a server may have received
    echo "  option httpchk GET /tessarin?cls=test"
    for i in $(seq 1 "$(env_value INSTANCES)"); do
      echo "  server instance$i 127.0.0.1:$(env_value "INSTANCE_PORT_$i") check"
    done
  } >"$cfg"
}

start_instance() {
  local i=$1 d="$dir/i$1"
  running "$d/tessarind.pid" && return 0
  local port
  port=$(env_value "INSTANCE_PORT_$i")
  "$build/tessarind" --root "$d/app" --port "$port" >>"$d/tessarind.out" 2>>"$d/tessarind.log" &
  echo $! >"$d/tessarind.pid"
  wait_for "curl -sf -o /dev/null 'http://127.0.0.1:$port/tessarin?cls=test'" 300 "instance $i did not answer (see $d)"
  # Ready only once the balancer sends it requests: before, a caller could find no server up.
  wait_for "balancer_marks_up tessarin instance$i" 100 "the balancer did not mark instance $i up"
}

stop_pidfile() {  # TERM, then KILL after 10 s
  local file=$1 pid
  pid=$(cat "$file" 2>/dev/null) || return 0
  if running "$file"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do running "$file" || break; sleep 0.1; done
    running "$file" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

case "$cmd" in
  start)
    instances=${GALERA_INSTANCES:-2}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    {
      for n in 1 2 3; do
        echo "NODE_PORT_$n=$(free_port)"; echo "GROUP_PORT_$n=$(free_port)"
        echo "IST_PORT_$n=$(free_port)"; echo "SST_PORT_$n=$(free_port)"
      done
      echo "DB_PORT=$(free_port)"; echo "HTTP_PORT=$(free_port)"; echo "IDS_PORT=$(free_port)"
      echo "STATS_PORT=$(free_port)"
      echo "INSTANCES=$instances"
      for i in $(seq 1 "$instances"); do echo "INSTANCE_PORT_$i=$(free_port)"; done
      echo "DB_NAME=Tessarin"; echo "DB_USER=tessarin"
      echo "DB_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    } >"$dir/env"
    chmod 600 "$dir/env"
    for n in 1 2 3; do
      mkdir -p "$dir/n$n"
      write_node_config "$n"
      mariadb-install-db --no-defaults --user=root --datadir="$dir/n$n/data" --auth-root-authentication-method=socket \
        --skip-test-db --innodb-log-file-size=16M >"$dir/n$n/install.log" 2>&1
    done
    start_node 1 bootstrap
    node_client 1 -e "CREATE DATABASE $(env_value DB_NAME) CHARACTER SET utf8mb4;
      CREATE USER '$(env_value DB_USER)'@'127.0.0.1' IDENTIFIED BY '$(env_value DB_PASSWORD)';
      GRANT ALL ON $(env_value DB_NAME).* TO '$(env_value DB_USER)'@'127.0.0.1';
      CREATE USER 'haproxy_check'@'127.0.0.1';"
    start_node 2
    start_node 3
    haproxy_config
    haproxy -f "$dir/haproxy.cfg" -D -p "$dir/haproxy.pid"
    TESSARIN_DB_PASSWORD=$(env_value DB_PASSWORD) "$build/tools/acl_database/tessarin_dbtool" apply-mysql \
      --host "127.0.0.1:$(env_value DB_PORT)" --database "$(env_value DB_NAME)" --user "$(env_value DB_USER)" >/dev/null
    # The development identity's users may change entries: smWeb asks for a right on "Tessarin".
    node_client 1 "$(env_value DB_NAME)" -e "INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights)
      VALUES ('Tessarin', 'Service', 1, '{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}', 3),
             ('Tessarin', 'Service', 1, '{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}', 3)"
    ids_port=$(env_value IDS_PORT)
    "$build/tools/dev_identity_service/tessarin-dev-identity" --listen "127.0.0.1:$ids_port" \
      --data "$top/tools/dev_identity_service/example-identities.json" >"$dir/ids.out" 2>"$dir/ids.log" &
    echo $! >"$dir/ids.pid"
    wait_for "curl -s -o /dev/null 'http://127.0.0.1:$ids_port/'" 100 "the identity service did not start"
    for i in $(seq 1 "$instances"); do
      mkdir -p "$dir/i$i/app"
      cp "$build/Tessarin.Vqr" "$dir/i$i/app/"
      printf '[General]\nServerMode=smWeb\nDataPath=%s\n[Cloud]\nProfileSource=LocalConfiguration\n[Services]\nIdentityServiceURL=http://127.0.0.1:%s/?cls=soap\n[DataSource]\nDBLocation=127.0.0.1:%s\nDBName=%s\nUser=%s\nPassword=%s\nCausalReads=1\n' \
        "$dir/i$i/data" "$ids_port" "$(env_value DB_PORT)" "$(env_value DB_NAME)" "$(env_value DB_USER)" \
        "$(env_value DB_PASSWORD)" >"$dir/i$i/LocalDorrin.ini"
      chmod 600 "$dir/i$i/LocalDorrin.ini"
      start_instance "$i"
    done
    echo "galera-cluster: up in $dir (balancer http://127.0.0.1:$(env_value HTTP_PORT)/tessarin, database 127.0.0.1:$(env_value DB_PORT))" >&2
    ;;
  stop)
    [ -f "$dir/env" ] || exit 0
    for d in "$dir"/i*; do [ -d "$d" ] && stop_pidfile "$d/tessarind.pid"; done
    stop_pidfile "$dir/ids.pid"
    stop_pidfile "$dir/haproxy.pid"
    for n in 3 2 1; do stop_pidfile "$dir/n$n/mysqld.pid"; done
    ;;
  kill-node)
    pid=$(cat "$dir/n$3/mysqld.pid"); kill -KILL "$pid"
    wait_for "! running '$dir/n$3/mysqld.pid'" 100 "node $3 did not end"
    ;;
  start-node) start_node "$3" ;;
  kill-instance)
    pid=$(cat "$dir/i$3/tessarind.pid"); kill -KILL "$pid"
    wait_for "! running '$dir/i$3/tessarind.pid'" 100 "instance $3 did not end"
    ;;
  start-instance) start_instance "$3" ;;
  *) echo "usage: $0 start|stop|kill-node|start-node|kill-instance|start-instance DIR [N]" >&2; exit 2 ;;
esac
