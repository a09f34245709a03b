#!/usr/bin/env bash
# Runs the Orvo Collab dev stack in the foreground: the backend (orvo_assistance_server), the
# web front server (orvo_assistance_ui, one or more instances) and nginx in front of both on
# 127.0.0.1. Ctrl-C stops them all; when one of them exits on its own, the others are stopped
# too and the script exits non-zero, except that with several UI server instances one may end
# while another still serves (nginx sends its users to the others).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<USAGE
Usage: devstack/run.sh [options]
  --port N              nginx listens on 127.0.0.1:N (default 8080)
  --dev                 no sign-in: nginx asks for no password, the UI server runs in its
                        development identity mode (COLLAB_AUTH_MODE=dev) and the backend
                        trusts calls without identity (ORVO_TRUST_ANONYMOUS=1)
  --instances N         UI server instances behind nginx, each user kept on one (default 1;
                        instance K listens on SOCKETS/ui-K/orvo_assistance/ui.sock)
  --socket-dir DIR      where the Unix sockets go, under DIR/orvo_assistance/
                        (default \$ORVO_SOCKET_DIR, else <repo>/.run/sockets)
  --data-dir DIR        database, password file and nginx's own directory
                        (default <repo>/.run/data)
  --build-dir DIR       where the programs were built (default <repo>/build)
  --backend-binary PATH the backend program (default BUILD/backend/orvo_assistance_server)
  --ui-binary PATH      the UI server program (default BUILD/orvo_assistance_ui)
USAGE
}

say() { printf '==> %s\n' "$*"; }
die() {
  printf 'devstack: %s\n' "$*" >&2
  exit 1
}

port=8080
variant=auth
instances=1
socket_dir="${ORVO_SOCKET_DIR:-$root/.run/sockets}"
data_dir="$root/.run/data"
build_dir="$root/build"
backend_bin=""
ui_bin=""
while (($#)); do
  case "$1" in
    --dev) variant=dev; shift ;;
    -h | --help) usage; exit 0 ;;
    --port | --socket-dir | --data-dir | --build-dir | --backend-binary | --ui-binary | --instances)
      (($# >= 2)) || die "$1 needs a value (see --help)"
      case "$1" in
        --instances) instances="$2" ;;
        --port) port="$2" ;;
        --socket-dir) socket_dir="$2" ;;
        --data-dir) data_dir="$2" ;;
        --build-dir) build_dir="$2" ;;
        --backend-binary) backend_bin="$2" ;;
        --ui-binary) ui_bin="$2" ;;
      esac
      shift 2
      ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done

if ! [[ "$port" =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  die "--port must be 1-65535, got '$port'"
fi
if ! [[ "$instances" =~ ^[1-9][0-9]?$ ]]; then
  die "--instances must be 1-99, got '$instances'"
fi
socket_dir="$(realpath -m -- "$socket_dir")"
data_dir="$(realpath -m -- "$data_dir")"
build_dir="$(realpath -m -- "$build_dir")"
backend_bin="$(realpath -m -- "${backend_bin:-$build_dir/backend/orvo_assistance_server}")"
ui_bin="$(realpath -m -- "${ui_bin:-$build_dir/orvo_assistance_ui}")"
nginx_dir="$data_dir/nginx"
db="$data_dir/collab.db"
htpasswd="$data_dir/htpasswd"
rpc_sock="$socket_dir/orvo_assistance/rpc.sock"

# The UI server instances: their names and socket directories (the layout that
# render-nginx-conf.sh --instances writes into nginx's upstream). A single one shares the
# backend's directory; several have one each, SOCKETS/ui-K, where rpc.sock and events.sock
# are links to the backend's.
ui_names=() ui_dirs=() ui_socks=()
if ((instances == 1)); then
  ui_names=(ui) ui_dirs=("$socket_dir")
else
  for ((k = 1; k <= instances; k++)); do
    ui_names+=("ui-$k")
    ui_dirs+=("$socket_dir/ui-$k")
  done
fi
for dir in "${ui_dirs[@]}"; do
  ui_socks+=("$dir/orvo_assistance/ui.sock")
done

# --- What has to be there before anything starts --------------------------------------------

[[ -x "$backend_bin" ]] ||
  die "the backend program is missing: $backend_bin
  Build it with 'cmake --build $build_dir' (bash scripts/start.sh installs, builds and starts everything)."
[[ -x "$ui_bin" ]] ||
  die "the UI server program is missing: $ui_bin
  Build it with 'cmake --build $build_dir' (bash scripts/start.sh installs, builds and starts everything)."
nginx_bin="$(command -v nginx || true)"
if [[ -z "$nginx_bin" && -x /usr/sbin/nginx ]]; then
  nginx_bin=/usr/sbin/nginx
fi
[[ -n "$nginx_bin" ]] || die "nginx is not installed: apt-get install nginx (scripts/install-deps.sh does)"
command -v curl >/dev/null || die "curl is not installed: apt-get install curl (scripts/install-deps.sh does)"
# A Unix socket address holds at most 107 bytes of path.
longest_socket="${ui_dirs[-1]}/orvo_assistance/events.sock"
((${#longest_socket} <= 107)) || die "--socket-dir is too long for Unix socket paths: $socket_dir"

mkdir -p "$data_dir" "$socket_dir"
# One stack per data directory: the lock lives as long as this script.
exec {lock_fd}>"$data_dir/.devstack.lock"
flock -n "$lock_fd" || die "another dev stack is already running with the data directory $data_dir"

# True when something accepts connections on the Unix socket $1 (curl's status 7: nobody does).
socket_answers() {
  local status=0
  curl -s -o /dev/null --max-time 2 --unix-socket "$1" http://localhost/health || status=$?
  ((status != 7))
}
# The servers replace whatever sits at their socket path, so a live one must not be there.
for sock in "$rpc_sock" "${ui_socks[@]}"; do
  ! socket_answers "$sock" || die "something is already serving $sock (another stack with the socket directory $socket_dir?)"
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  die "port $port on 127.0.0.1 is already in use: choose another with --port N"
fi

# --- Starting and stopping ------------------------------------------------------------------

names=() pids=()
ended=()  # components already waited for, whose process group ids may be reused

# Starts "$@" in the background as component $name, in a session and process group of its own
# whose id is its pid: a terminal's Ctrl-C reaches only this script, and stopping the group
# also reaches what the component started itself (nginx's workers). Should this script die
# without stopping it (SIGKILL), the kernel sends the component SIGTERM. The lock stays here.
start() {
  local name="$1"
  shift
  setsid setpriv --pdeathsig TERM "$@" {lock_fd}>&- &
  names+=("$name")
  pids+=("$!")
}

name_of() {
  local i
  for i in "${!pids[@]}"; do
    [[ "${pids[$i]}" == "$1" ]] && { echo "${names[$i]}"; return; }
  done
  echo "process $1"
}

# Stops every component's process group, the last started first: TERM, and KILL after 10 s.
# A group outlives its leader when, say, nginx's master dies and leaves a worker behind.
# shellcheck disable=SC2317  # runs from the EXIT trap
stop_all() {
  local i pid tries
  trap - INT TERM HUP
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    [[ " ${ended[*]} " == *" $pid "* ]] && continue
    kill -TERM -- "-$pid" 2>/dev/null || continue
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 -- "-$pid" 2>/dev/null; then
      echo "devstack: ${names[$i]} did not stop within 10 s; killing it" >&2
      kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'echo; say "Stopping (interrupted)"; exit 0' INT
trap 'say "Stopping (terminated)"; exit 0' TERM
trap 'say "Stopping (hung up)"; exit 0' HUP

# Reports a component that ended before its time, with where to look, and exits non-zero.
died() {
  local name="$1" status="$2"
  echo "devstack: $name exited with status $status; stopping the others" >&2
  if [[ "$name" == nginx && -s "$nginx_dir/logs/error.log" ]]; then
    echo "devstack: the end of $nginx_dir/logs/error.log:" >&2
    tail -n 5 "$nginx_dir/logs/error.log" >&2
  fi
  exit 1
}

# Waits up to 60 s for the command "${@:2}" to succeed ($1 says what it waits for); fails if
# the component started last ends meanwhile.
wait_until() {
  local what="$1" pid="${pids[-1]}" name="${names[-1]}" status tries
  shift
  for ((tries = 0; tries < 600; tries++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0
      wait "$pid" || status=$?
      died "$name" "$status"
    fi
    "$@" && return 0
    sleep 0.1
  done
  die "$name did not $what within 60 s"
}

export ORVO_SOCKET_DIR="$socket_dir"
unset COLLAB_AUTH_MODE ORVO_TRUST_ANONYMOUS
# Without sign-in nobody has an identity: only then does the backend trust calls without one.
backend_env=()
[[ "$variant" == dev ]] && backend_env=(env ORVO_TRUST_ANONYMOUS=1)

had_htpasswd=0
[[ -e "$htpasswd" ]] && had_htpasswd=1

say "Starting the backend: $backend_bin (database $db)"
start backend "${backend_env[@]}" "$backend_bin" --db "$db" --seed --htpasswd "$htpasswd"
wait_until "answer on $rpc_sock" socket_answers "$rpc_sock"

if [[ "$variant" == auth && ! -s "$htpasswd" ]]; then
  die "there is no password file at $htpasswd although the backend is up (its messages are
  above); without one nobody can sign in. Run with --dev to go without sign-in."
fi

ui_env=(ORVO_SOCKET_DIR="$socket_dir")
[[ "$variant" == dev ]] && ui_env+=(COLLAB_AUTH_MODE=dev)
for i in "${!ui_names[@]}"; do
  if ((instances == 1)); then
    say "Starting the UI server: $ui_bin"
  else
    say "Starting UI server instance ${ui_names[$i]}: $ui_bin (${ui_socks[$i]})"
    # Each instance finds the backend's sockets in its own directory, as the only instance
    # would in the shared one; relative links keep working if the directory moves.
    mkdir -p "${ui_dirs[$i]}/orvo_assistance"
    for name in rpc.sock events.sock; do
      ln -sfn "../../orvo_assistance/$name" "${ui_dirs[$i]}/orvo_assistance/$name"
    done
    ui_env[0]="ORVO_SOCKET_DIR=${ui_dirs[$i]}"
  fi
  start "${ui_names[$i]}" env "${ui_env[@]}" "$ui_bin"
  wait_until "answer on ${ui_socks[$i]}" socket_answers "${ui_socks[$i]}"
done

say "Starting nginx on 127.0.0.1:$port ($nginx_dir)"
bash "$root/devstack/render-nginx-conf.sh" --variant "$variant" --port "$port" \
  --prefix-dir "$nginx_dir" --socket-dir "$socket_dir" --htpasswd "$htpasswd" --instances "$instances"
if ! check="$("$nginx_bin" -t -q -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e stderr 2>&1)"; then
  die "nginx refuses $nginx_dir/nginx.conf:
$check"
fi
# nginx is up when / answers with its redirect to the chat.
# shellcheck disable=SC2317  # called through wait_until
nginx_redirects() {
  [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/")" == 302 ]]
}
start nginx "$nginx_bin" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e stderr -g 'daemon off;'
wait_until "answer on port $port" nginx_redirects

base="http://127.0.0.1:$port/apps/collab/ui"
echo
say "Orvo Collab is running"
echo "    Open http://127.0.0.1:$port/apps/collab/ui/"
echo "    Administration: $base/admin"
if [[ "$variant" == dev ]]; then
  echo "    No sign-in (--dev): nginx passes no identity, the UI server runs with COLLAB_AUTH_MODE=dev"
  echo "    and the backend trusts calls without identity (ORVO_TRUST_ANONYMOUS=1)."
else
  echo "    Sign in as alice, bob, carol or dave (the users in $htpasswd)."
  if ((had_htpasswd)); then
    echo "    Their passwords were printed once, when that file was written; to get new ones, stop"
    echo "    the stack and delete the file (or the whole $data_dir to start afresh)."
  else
    echo "    Their passwords are printed above by the backend, this once: note them now."
  fi
fi
if ((instances > 1)); then
  echo "    $instances UI server instances (${ui_names[*]}), each user kept on one; one ending leaves"
  echo "    the others serving."
fi
echo "    Data: $data_dir (delete it to start afresh); nginx logs: $nginx_dir/logs/"
echo "    Ctrl-C stops everything."
echo

# Waits for the first component to end. A UI server instance that ends while another one
# still runs is only reported: nginx finds its socket refusing and sends its users to the
# others. The backend, nginx or the last instance ending stops everything.
watched=("${pids[@]}")
for ((;;)); do
  status=0
  exited=""
  wait -n -p exited "${watched[@]}" || status=$?
  name="$(name_of "$exited")"
  still=()
  for pid in "${watched[@]}"; do
    [[ "$pid" == "$exited" ]] || still+=("$pid")
  done
  serving=()
  for pid in "${still[@]}"; do
    [[ "$(name_of "$pid")" == ui-* ]] && serving+=("$(name_of "$pid")")
  done
  if [[ "$name" == ui-* ]] && ((${#serving[@]} > 0)); then
    echo "devstack: warning: UI server instance $name exited with status $status; nginx sends its" \
      "users to the others (${serving[*]} still serving)" >&2
    ended+=("$exited")
    watched=("${still[@]}")
    continue
  fi
  died "$name" "$status"
done
