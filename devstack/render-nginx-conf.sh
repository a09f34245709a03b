#!/usr/bin/env bash
# Writes PREFIX_DIR/nginx.conf from devstack/nginx.conf.template and creates the prefix
# directory's logs/ and temp/ folders. run.sh and the tests both render through this script.
#
#   render-nginx-conf.sh --variant auth|dev --port N --prefix-dir DIR --socket-dir DIR
#                        [--htpasswd FILE]        (required for the auth variant)
#                        [--instances N]          (UI server instances, default 1)
#
# The template's "#@auth" lines are kept for the auth variant and "#@dev" lines for the dev
# variant; the other variant's lines are dropped.
#
# The backend's sockets are DIR/orvo_assistance/rpc.sock and events.sock. One UI server
# listens on DIR/orvo_assistance/ui.sock; with --instances N above 1, instance K (1 to N) has
# a socket directory of its own, DIR/ui-K, and listens on DIR/ui-K/orvo_assistance/ui.sock
# (its rpc.sock and events.sock there are links to the backend's), and nginx hashes each user
# onto one of them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
template="$here/nginx.conf.template"

die() {
  echo "render-nginx-conf.sh: $*" >&2
  exit 2
}

variant="" port="" prefix_dir="" socket_dir="" htpasswd="" instances=1
while (($#)); do
  case "$1" in
    --variant | --port | --prefix-dir | --socket-dir | --htpasswd | --instances)
      (($# >= 2)) || die "$1 needs a value"
      case "$1" in
        --instances) instances="$2" ;;
        --variant) variant="$2" ;;
        --port) port="$2" ;;
        --prefix-dir) prefix_dir="$2" ;;
        --socket-dir) socket_dir="$2" ;;
        --htpasswd) htpasswd="$2" ;;
      esac
      shift 2
      ;;
    *) die "unknown argument: $1" ;;
  esac
done

case "$variant" in
  auth) keep=auth drop=dev ;;
  dev) keep=dev drop=auth ;;
  *) die "--variant must be 'auth' or 'dev'" ;;
esac
if ! [[ "$port" =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  die "--port must be 1-65535, got '$port'"
fi
if ! [[ "$instances" =~ ^[1-9][0-9]?$ ]]; then
  die "--instances must be 1-99, got '$instances'"
fi

# The paths go into nginx directives unquoted (and the socket paths after "unix:", where a
# colon would end the path), so only plain absolute paths are accepted.
check_path() {
  local option="$1" value="$2"
  [[ -n "$value" ]] || die "$option is required"
  [[ "$value" =~ ^/[A-Za-z0-9._/+=,~-]*$ ]] ||
    die "$option must be an absolute path of letters, digits and ._/+=,~- only, got '$value'"
}
check_path --prefix-dir "$prefix_dir"
check_path --socket-dir "$socket_dir"
if [[ "$variant" == auth ]]; then
  check_path --htpasswd "$htpasswd"
fi

prefix_dir="${prefix_dir%/}"
socket_dir="${socket_dir%/}"
rpc_sock="$socket_dir/orvo_assistance/rpc.sock"

# The servers of the UI upstream, one directive a line, in place of the template's
# @UI_SERVERS@ line. Several instances are hashed on the user (the key is explained in the
# template); a server that refuses a connection is left alone for fail_timeout.
indent="        "
if ((instances == 1)); then
  ui_servers="${indent}server unix:$socket_dir/orvo_assistance/ui.sock;"
else
  if [[ "$variant" == auth ]]; then
    ui_servers="${indent}hash \$remote_user consistent;"
  else
    ui_servers="${indent}hash \$orvo_instance_key consistent;"
  fi
  for ((k = 1; k <= instances; k++)); do
    ui_servers+=$'\n'"${indent}server unix:$socket_dir/ui-$k/orvo_assistance/ui.sock max_fails=1 fail_timeout=10s;"
  done
fi

# A master started as root would hand its workers to "nobody", who can open neither the
# sockets (mode 0660) nor the password file.
if ((EUID == 0)); then
  user_line="user root root;"
else
  user_line="# Workers run as the user who started nginx."
fi

mkdir -p "$prefix_dir/logs" "$prefix_dir/temp"
out="$prefix_dir/nginx.conf"
sed -e "/#@${drop}[[:space:]]*\$/d" \
    -e "s/[[:space:]]*#@${keep}[[:space:]]*\$//" \
    -e "s|@USER_LINE@|$user_line|g" \
    -e "s|@PORT@|$port|g" \
    -e "s|@PREFIX_DIR@|$prefix_dir|g" \
    -e "s|@RPC_SOCK@|$rpc_sock|g" \
    -e "s|@HTPASSWD@|$htpasswd|g" \
    "$template" |
  awk -v servers="$ui_servers" '/^[[:space:]]*@UI_SERVERS@[[:space:]]*$/ { print servers; next } { print }' \
    >"$out.tmp"
if leftover="$(grep -no '@[A-Z_]*@' "$out.tmp")"; then
  rm -f "$out.tmp"
  die "the template has placeholders this script does not fill: $leftover"
fi
mv "$out.tmp" "$out"
