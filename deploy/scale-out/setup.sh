#!/usr/bin/env bash
# Kestrum scaled out on one host, as a rehearsal of the several-host layout in docs/scale-out.md:
# a replicated GlusterFS volume with two bricks, mounted twice (once per instance, as two hosts would),
# two kestrum instances whose storage root is their mount, and nginx balancing between them round-robin.
#
# Usage: KESTRUM_TOKEN=... setup.sh STATE_DIR        undo with teardown.sh STATE_DIR
#
# Environment (defaults in brackets):
#   KESTRUM_TOKEN      the service token (required)
#   KESTRUM_BINARY     the kestrum binary [kestrum on PATH, else /usr/bin/kestrum]
#   VOLUME             the GlusterFS volume name [kestrum]
#   BRICK_HOST         this host's address for the bricks [127.0.0.2: gluster refuses 127.0.0.1 and
#                      localhost for bricks, but any other loopback address is this host]
#   BALANCER_PORT      nginx's port on 127.0.0.1 [8000]
#   INSTANCE_PORTS     the two instances' ports on 127.0.0.1 ["8001 8002"]
#   NGINX              the nginx binary [nginx on PATH, else /usr/sbin/nginx]
#   KESTRUM_PROXY_CONF the proxy settings nginx includes [../kestrum-proxy.conf beside this script]
#
# Exit status: 0 running; 1 failed; 2 usage; 77 a prerequisite is missing (gluster, glusterd, FUSE mounting,
# nginx, root). Whatever was set up before a failure is recorded in STATE_DIR, so teardown.sh undoes it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if (($# != 1)); then
    echo "usage: KESTRUM_TOKEN=... $0 STATE_DIR" >&2
    exit 2
fi
: "${KESTRUM_TOKEN:?set KESTRUM_TOKEN to the service token}"
state=$(mkdir -p "$1" && cd "$1" && pwd)
volume=${VOLUME:-kestrum}
brick_host=${BRICK_HOST:-127.0.0.2}
balancer_port=${BALANCER_PORT:-8000}
read -r -a instance_ports <<<"${INSTANCE_PORTS:-8001 8002}"
kestrum=${KESTRUM_BINARY:-$(command -v kestrum || echo /usr/bin/kestrum)}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
proxy_conf=${KESTRUM_PROXY_CONF:-$here/../kestrum-proxy.conf}

missing() {
    echo "setup.sh: $*" >&2
    exit 77
}
((${#instance_ports[@]} == 2)) || { echo "INSTANCE_PORTS needs two ports" >&2; exit 2; }
((EUID == 0)) || missing "mounting GlusterFS needs root"
for tool in gluster glusterd mount.glusterfs; do
    command -v "$tool" >/dev/null || missing "$tool is missing (Debian: glusterfs-server, glusterfs-client)"
done
[[ -x $nginx ]] || missing "nginx is missing (Debian: nginx-light)"
[[ -x $kestrum ]] || { echo "setup.sh: no kestrum binary at $kestrum" >&2; exit 1; }
[[ -f $proxy_conf ]] || { echo "setup.sh: no proxy settings at $proxy_conf" >&2; exit 1; }
[[ ! -e $state/state ]] || { echo "setup.sh: $state is in use; run teardown.sh first" >&2; exit 1; }

# What has been set up, one shell assignment a line, for teardown.sh.
record() {
    printf '%s=%q\n' "$1" "$2" >>"$state/state"
}
record volume "$volume"
gluster() {
    command gluster --mode=script "$@"
}
wait_for() {  # seconds, description, command...
    local seconds=$1 what=$2
    shift 2
    for ((i = 0; i < seconds * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "setup.sh: $what did not happen within $seconds s" >&2
    return 1
}

echo "== glusterd"
if ! gluster pool list >/dev/null 2>&1; then
    glusterd -p "$state/glusterd.pid"
    record glusterd_pid_file "$state/glusterd.pid"
    wait_for 30 "glusterd answering" gluster pool list
fi
if gluster volume info "$volume" >/dev/null 2>&1; then
    echo "setup.sh: the volume $volume exists already; choose another VOLUME or remove it" >&2
    exit 1
fi

echo "== volume $volume: replica 2 on $brick_host:$state/bricks/{1,2}"
mkdir -p "$state/bricks/1" "$state/bricks/2"
record bricks "$state/bricks"
# "force": both bricks on one host (and possibly on the root file system) is what this rehearsal wants.
gluster volume create "$volume" replica 2 \
    "$brick_host:$state/bricks/1" "$brick_host:$state/bricks/2" force
record volume_created 1
# Each host caches metadata; the bricks tell the other clients when an entry changes, so a removal through
# one instance is not still served by another from its cache.
gluster volume set "$volume" features.cache-invalidation on
gluster volume set "$volume" performance.cache-invalidation on
gluster volume start "$volume"

echo "== mounts"
for n in 1 2; do
    mkdir -p "$state/mnt/$n"
    record "mount_$n" "$state/mnt/$n"
    # No kernel-side caching of names and attributes either (the default keeps them for a second).
    if ! timeout 60 mount -t glusterfs -o "entry-timeout=0,attribute-timeout=0,log-file=$state/mnt-$n.log" \
        "$brick_host:/$volume" "$state/mnt/$n" ||
        ! mountpoint -q "$state/mnt/$n"; then
        missing "mounting $brick_host:/$volume failed (FUSE unavailable?); see $state/mnt-$n.log"
    fi
done

echo "== kestrum instances on 127.0.0.1:${instance_ports[0]} and 127.0.0.1:${instance_ports[1]}"
for n in 1 2; do
    port=${instance_ports[n - 1]}
    # Each instance's storage root is its own mount; it hides the token from ps once it has read it.
    (cd "$state/mnt/$n" && exec "$kestrum" -h 127.0.0.1 -p "$port" -t "$KESTRUM_TOKEN" \
        </dev/null >"$state/kestrum-$n.out" 2>"$state/kestrum-$n.err") &
    echo $! >"$state/kestrum-$n.pid"
    record "kestrum_${n}_pid_file" "$state/kestrum-$n.pid"
    wait_for 10 "kestrum $n listening on $port" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
done

echo "== nginx on 127.0.0.1:$balancer_port"
mkdir -p "$state/nginx"
chmod 755 "$state" "$state/nginx"  # nginx workers run unprivileged
cat >"$state/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log;
events { worker_connections 256; }
http {
    access_log $state/nginx/access.log;
    client_body_temp_path $state/nginx/client_body;
    proxy_temp_path $state/nginx/proxy;
    fastcgi_temp_path $state/nginx/fastcgi;
    uwsgi_temp_path $state/nginx/uwsgi;
    scgi_temp_path $state/nginx/scgi;
    # Round-robin, the default: every request may land on either instance, since both see the same files.
    upstream kestrum {
        server 127.0.0.1:${instance_ports[0]};
        server 127.0.0.1:${instance_ports[1]};
        keepalive 32;
    }
    server {
        listen 127.0.0.1:$balancer_port;
        include $proxy_conf;
    }
}
CONF
record nginx_pid_file "$state/nginx/nginx.pid"
"$nginx" -p "$state/nginx" -e "$state/nginx/error.log" -c "$state/nginx/nginx.conf"
wait_for 10 "nginx listening on $balancer_port" bash -c "exec 3<>/dev/tcp/127.0.0.1/$balancer_port"

cat <<DONE
== running
balancer   http://127.0.0.1:$balancer_port
instances  http://127.0.0.1:${instance_ports[0]} (root $state/mnt/1)
           http://127.0.0.1:${instance_ports[1]} (root $state/mnt/2)
volume     $volume, bricks $state/bricks/1 and $state/bricks/2
undo with  $here/teardown.sh $state
DONE
