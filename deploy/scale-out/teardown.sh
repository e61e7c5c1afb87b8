#!/usr/bin/env bash
# Undoes setup.sh: stops nginx and the instances, unmounts, removes the volume and its bricks, and stops
# glusterd if setup.sh started it. Safe to run more than once and after a setup that failed half-way.
# Usage: teardown.sh STATE_DIR
set -uo pipefail
if (($# != 1)); then
    echo "usage: $0 STATE_DIR" >&2
    exit 2
fi
state=$1
[[ -f $state/state ]] || exit 0
volume='' bricks='' volume_created='' glusterd_pid_file='' nginx_pid_file=''
mount_1='' mount_2='' kestrum_1_pid_file='' kestrum_2_pid_file=''
# shellcheck disable=SC1091
source "$state/state"

# Ends the process named in a pid file: TERM, then KILL after a few seconds.
stop_pid_file() {
    local file=$1 pid
    [[ -n $file && -f $file ]] || return 0
    pid=$(<"$file")
    [[ $pid =~ ^[0-9]+$ ]] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
}

stop_pid_file "$nginx_pid_file"
stop_pid_file "$kestrum_1_pid_file"
stop_pid_file "$kestrum_2_pid_file"
for mount in "$mount_1" "$mount_2"; do
    if [[ -n $mount ]] && mountpoint -q "$mount"; then
        umount "$mount" || umount -l "$mount"
    fi
done
if [[ -n $volume_created ]]; then
    gluster --mode=script volume stop "$volume" force >/dev/null
    gluster --mode=script volume delete "$volume" >/dev/null
fi
stop_pid_file "$glusterd_pid_file"
[[ -n $bricks ]] && rm -rf "$bricks"
# rmdir, not rm -r: a mount point that would not unmount keeps its directory, and the volume its files.
rmdir "$state/mnt/1" "$state/mnt/2" "$state/mnt" 2>/dev/null
rm -f "$state/state"
echo "torn down"
