#!/usr/bin/env bash
# Times the network volume against the alternatives a user would pick from,
# mounted side by side on this machine and all served from 127.0.0.1:
#
#   passthrough  a local directory through our own FUSE passthrough program
#                (ost_fuse_passthrough, -o big_writes, multithreaded): the
#                ceiling any FUSE filesystem can reach here
#   sshfs        sshfs over a private sshd on a free port of 127.0.0.1, with
#                its own host and user keys and the aes128-gcm@openssh.com
#                cipher (sshfs and openssh-server come from apt-get when
#                missing; the system's sshd is never started)
#   ostrel       two ostreld nodes on 127.0.0.1: node B offers a writable
#                share to node A, which lists B's address and mounts the
#                share as mnt/<B's name>/<share>; with --ostrel-loopback one
#                node's loopback view (-S) instead, which runs the front end
#                and the share stack without the network
#
# Each workload runs once untimed to warm up, then --runs times; the table
# holds the medians and the ratios ostrel/sshfs and ostrel/passthrough of
# the figures as shown (MiB/s: higher is better; s and MiB: lower is
# better):
#
#   read, warm   sequential read of the big file (dd, 128 KiB reads), the
#                serving side's page cache warm, the using side's dropped
#   read, cold   the same after dropping all caches (drop_caches, root)
#   write        sequential write of the big file (128 KiB writes), timed
#                until close: the last write is answered by then
#   find, cold   find + stat over a tree of directories of 1 KiB files,
#                after a remount of the using side
#   find, warm   the same right after the previous run
#   create       files of 4 KiB written into one new directory (split)
#   delete       those files removed again (rm -r)
#   cp -a        a local source tree copied in
#   memory       peak resident memory (VmHWM) of the using and the serving
#                process, over all their restarts
#
# With two nodes it also times a dead peer: from SIGSTOP of the serving
# daemon to the first error of a read blocked on the using node's mount, and
# from SIGCONT to the share being readable again.
#
# Usage: bench/volume.sh [build-dir] [options]; --help lists the options.
# Needs root and /dev/fuse (exit 77 without /dev/fuse). Every step is
# bounded in time, and everything it mounts or starts is gone when it ends,
# also after a failure or an interrupt. Figures depend on the machine's
# load: compare runs made under the same conditions.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: bench/volume.sh [build-dir] [options]
  --size-mib N        size of the file read and written (1024)
  --tree N            find + stat over N directories of N files (100)
  --create N          files of 4 KiB created, then deleted (2000)
  --copy N            files in the tree copied with cp -a (5000)
  --runs N            timed runs after the warm-up (3)
  --quick             a smoke run: 64 MiB, 20 x 20 tree, 200 created,
                      500 copied, 1 timed run
  --columns LIST      comma-separated: passthrough,sshfs,ostrel (all)
  --ostrel-loopback   the ostrel column over one node's loopback view
  --share-wait S      how long the peer share may take to appear (20)
  --step-timeout S    limit of every timed step (600)
  --no-dead-peer      leave out the dead-peer figures
  -h, --help          this text
EOF
}

build=build
size_mib=1024
tree=100
create_files=2000
copy_files=5000
runs=3
columns=passthrough,sshfs,ostrel
loopback=0
share_wait=20
step_timeout=600
dead_peer=1
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build=$1; shift; fi
while [ $# -gt 0 ]; do
  case $1 in
    --size-mib) size_mib=$2; shift ;;
    --tree) tree=$2; shift ;;
    --create) create_files=$2; shift ;;
    --copy) copy_files=$2; shift ;;
    --runs) runs=$2; shift ;;
    --quick) size_mib=64 tree=20 create_files=200 copy_files=500 runs=1 ;;
    --columns) columns=$2; shift ;;
    --ostrel-loopback) loopback=1 ;;
    --share-wait) share_wait=$2; shift ;;
    --step-timeout) step_timeout=$2; shift ;;
    --no-dead-peer) dead_peer=0 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$size_mib" "$tree" "$create_files" "$copy_files" "$runs" "$share_wait" "$step_timeout"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done

build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build directory" >&2; exit 2; }
ostreld="$build/src/front/ostreld"
passthrough="$build/bench/ost_fuse_passthrough"
[ -e /dev/fuse ] || { echo "skipped: /dev/fuse is missing" >&2; exit 77; }
[ "$(id -u)" = 0 ] || { echo "needs root (drop_caches, sshd, mounts)" >&2; exit 2; }

keys=()
for c in ${columns//,/ }; do
  case $c in
    passthrough) keys+=(pt) ;;
    sshfs) keys+=(ssh) ;;
    ostrel) keys+=(ost) ;;
    *) echo "unknown column: $c" >&2; exit 2 ;;
  esac
done
declare -A title=([pt]=passthrough [ssh]=sshfs [ost]=ostrel)
declare -A client=()  # where the workloads run, below the mount
declare -A backing=() # the serving side's directory of the same files
declare -A why=()     # why a column is missing, when it is
declare -A peak=()    # peak resident memory in KiB, by role
for k in "${keys[@]}"; do why[$k]="not set up"; done

work=$(mktemp -d /tmp/ostrel-volume.XXXXXX)
log="$work/steps.log"
say() { printf '==> %s\n' "$*" >&2; }
note() { printf '    %s\n' "$*" >&2; }

# ---------------------------------------------------------------- processes
# Everything started here is known by its PID; all but sshfs's ssh client
# are children of this shell.
pt_pid="" sshd_pid="" sshfs_pid="" ssh_client_pid="" ostA_pid="" ostB_pid=""
stopped_pid=""  # a daemon held by SIGSTOP
step_pid=""     # the bounded step running now
made_policy=""  # the policy-rc.d this script placed for apt-get
made_run_sshd=""

# True while the process lives (a zombie counts as ended).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Waits at most $2 tenths of a second for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do alive "$1" || return 0; sleep 0.1; done
  ! alive "$1"
}

# Ends process $1 by its PID (SIGTERM, then SIGKILL), and reaps it when it is
# a child of this shell.
end_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    wait_gone "$pid" 100 || { kill -KILL "$pid" 2>/dev/null; wait_gone "$pid" 50; }
  fi
  wait "$pid" 2>/dev/null
  return 0
}

# The processes below $1, deepest last.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

mounted() { awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; }

unmount() {
  mounted "$1" || return 0
  fusermount -u "$1" 2>/dev/null || fusermount -u -z "$1" 2>/dev/null || umount -l "$1" 2>/dev/null
  mounted "$1" && { echo "could not unmount $1" >&2; return 1; }
  return 0
}

# Waits at most $3 seconds until $1 is mounted; false when process $2 ended
# first or the time ran out.
wait_mounted() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    mounted "$1" && return 0
    alive "$2" || return 1
    sleep 0.1
  done
  mounted "$1"
}

# Raises the peak of role $1 to the sum of the VmHWM of processes $2...
note_peak() {
  local role=$1 pid kib sum=0
  shift
  for pid in "$@"; do
    kib=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status" 2>/dev/null)
    [ -n "$kib" ] && sum=$((sum + kib))
  done
  ((sum)) || return 0
  if [ -z "${peak[$role]:-}" ] || [ "$sum" -gt "${peak[$role]}" ]; then peak[$role]=$sum; fi
}

cleanup() {
  trap - EXIT INT TERM
  # A stopped daemon must run again before anything is ended: its mount
  # hangs every caller, unmounting included.
  [ -n "$stopped_pid" ] && kill -CONT "$stopped_pid" 2>/dev/null
  [ -n "$step_pid" ] && end_process "$step_pid"
  exec 3<&- # the dead-peer file, if it is still open
  stop_passthrough
  stop_sshfs
  stop_sshd
  stop_node A
  stop_node B
  local m
  for m in "$work"/*/mnt; do [ -d "$m" ] && unmount "$m"; done
  [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
  [ -n "$made_run_sshd" ] && rmdir /run/sshd 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command bounded by $1 seconds, in the background so that an
# interrupt ends it at once through the trap. Standard output goes to
# $work/out, standard error to the log.
bounded() {
  local limit=$1
  shift
  timeout -k 5 "$limit" "$@" >"$work/out" 2>>"$log" </dev/null &
  step_pid=$!
  wait "$step_pid"
  local rc=$?
  step_pid=""
  return $rc
}

# Seconds since $1 (an EPOCHREALTIME).
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

# A TCP port of 127.0.0.1 that nobody listens on, below the range the kernel
# hands out to outgoing connections.
listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
free_port() {
  local i port
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
    listening "$port" || { echo "$port"; return 0; }
  done
  return 1
}

# ------------------------------------------------------------------- columns
mkdir -p "$work"/{data,pt/src,pt/mnt,ssh/src,ssh/mnt,ost/vol,ost/A/mnt,ost/B/mnt}

start_passthrough() {
  [ -x "$passthrough" ] || { why[pt]="no $passthrough (target ost_fuse_passthrough)"; return 1; }
  "$passthrough" "$work/pt/src" "$work/pt/mnt" >>"$work/pt/log" 2>&1 &
  pt_pid=$!
  wait_mounted "$work/pt/mnt" "$pt_pid" 10 || { cat "$work/pt/log" >&2; why[pt]="the passthrough did not mount"; return 1; }
  client[pt]="$work/pt/mnt"
  backing[pt]="$work/pt/src"
}
stop_passthrough() {
  [ -n "$pt_pid" ] || return 0
  note_peak pt "$pt_pid"
  unmount "$work/pt/mnt"
  end_process "$pt_pid"
  pt_pid=""
}

# Installs sshfs and openssh-server when missing. apt-get is kept from
# starting the system's sshd with a policy-rc.d that refuses every start
# (unless one is there already).
install_ssh_packages() {
  local missing=()
  command -v sshfs >/dev/null || missing+=(sshfs)
  [ -x /usr/sbin/sshd ] && [ -x /usr/lib/openssh/sftp-server ] || missing+=(openssh-server)
  ((${#missing[@]})) || return 0
  command -v apt-get >/dev/null || { why[ssh]="${missing[*]} missing, and no apt-get"; return 1; }
  say "installing ${missing[*]} with apt-get"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  bounded 900 apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    { bounded 300 apt-get update -qq && bounded 900 apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
  local rc=$?
  [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d && made_policy=""
  ((rc == 0)) || { why[ssh]="apt-get could not install ${missing[*]} (see the log)"; return 1; }
}

start_sshd() {
  local d="$work/ssh" attempt port
  install_ssh_packages || return 1
  ssh-keygen -q -t ed25519 -N '' -C volume-bench-host -f "$d/host_key" &&
    ssh-keygen -q -t ed25519 -N '' -C volume-bench-user -f "$d/user_key" &&
    cp "$d/user_key.pub" "$d/authorized_keys" || { why[ssh]="ssh-keygen failed"; return 1; }
  if [ ! -d /run/sshd ]; then mkdir -p /run/sshd && chmod 755 /run/sshd && made_run_sshd=1; fi
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$(free_port) || break
    cat >"$d/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile none
AuthorizedKeysFile $d/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
    /usr/sbin/sshd -D -f "$d/sshd_config" -E "$d/sshd.log" </dev/null &
    sshd_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
      listening "$port" && alive "$sshd_pid" && { ssh_port=$port; return 0; }
      alive "$sshd_pid" || break
      sleep 0.1
    done
    end_process "$sshd_pid"
    sshd_pid=""
  done
  cat "$d/sshd.log" >&2 2>/dev/null
  why[ssh]="the private sshd did not start"
  return 1
}
stop_sshd() {
  [ -n "$sshd_pid" ] || return 0
  local p
  # Sessions first, while sshd still reaps them; then sshd itself.
  for p in $(descendants "$sshd_pid"); do end_process "$p"; done
  end_process "$sshd_pid"
  sshd_pid=""
}

start_sshfs() {
  local d="$work/ssh"
  sshfs -f -F /dev/null -p "$ssh_port" \
    -o IdentityFile="$d/user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=no \
    -o Ciphers=aes128-gcm@openssh.com -o Compression=no -o LogLevel=ERROR \
    "root@127.0.0.1:$d/src" "$d/mnt" >>"$d/sshfs.log" 2>&1 </dev/null &
  sshfs_pid=$!
  wait_mounted "$d/mnt" "$sshfs_pid" 20 || { cat "$d/sshfs.log" >&2; why[ssh]="sshfs did not mount"; return 1; }
  # sshfs starts its ssh client detached (a child of init): it is known by
  # the key file, which only this run uses.
  ssh_client_pid=$(pgrep -f -- "^ssh .*-oIdentityFile=$d/user_key" | head -n 1)
  client[ssh]="$d/mnt"
  backing[ssh]="$d/src"
}
stop_sshfs() {
  [ -n "$sshfs_pid" ] || return 0
  local i
  # Using side: sshfs and its ssh client; serving side: the sshd session
  # processes and sftp-server.
  note_peak ssh "$sshfs_pid" $ssh_client_pid
  note_peak ssh_server $(descendants "$sshd_pid")
  unmount "$work/ssh/mnt"
  end_process "$sshfs_pid"
  if [ -n "$ssh_client_pid" ]; then
    end_process "$ssh_client_pid"
    # Reaped by init, not by this shell: wait (bounded) until it has left
    # the process table.
    for ((i = 0; i < 300; i++)); do [ -e "/proc/$ssh_client_pid" ] || break; sleep 0.1; done
  fi
  sshfs_pid="" ssh_client_pid=""
}

# Node B serves, node A uses; with --ostrel-loopback B alone is mounted
# with its loopback view. Names and ids stay fixed, ports are chosen now.
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
write_node_configs() {
  cat >"$work/ost/B/node.json" <<EOF
{
  "id": "b",
  "listen": $portB,
  "peers": [
    {"id": "a", "name": "user", "secret": "$secret",
     "shares": [{"name": "vol", "path": "$work/ost/vol", "write": true}]}
  ]
}
EOF
  cat >"$work/ost/A/node.json" <<EOF
{
  "id": "a",
  "peers": [
    {"id": "b", "name": "server", "secret": "$secret", "addrs": ["127.0.0.1:$portB"]}
  ]
}
EOF
}

# start_node A|B [extra options]: starts the node's daemon in the
# foreground, with its log in ost/<node>/log, and waits for its mount.
start_node() {
  local node=$1 d="$work/ost/$1" pid
  shift
  (cd "$d" && exec "$ostreld" -f -v -c node.json -m mnt "$@") >>"$d/log" 2>&1 </dev/null &
  pid=$!
  if [ "$node" = A ]; then ostA_pid=$pid; else ostB_pid=$pid; fi
  wait_mounted "$d/mnt" "$pid" 20 || { tail -n 20 "$d/log" >&2; why[ost]="ostreld ($node) did not mount"; return 1; }
}
stop_node() {
  local node=$1 pid
  if [ "$node" = A ]; then pid=$ostA_pid; else pid=$ostB_pid; fi
  [ -n "$pid" ] || return 0
  note_peak "ost$node" "$pid"
  end_process "$pid"
  unmount "$work/ost/$node/mnt"
  if [ "$node" = A ]; then ostA_pid=""; else ostB_pid=""; fi
}

# Waits, bounded, until the share shows the file the workloads expect.
wait_for_share() {
  local i
  for ((i = 0; i < share_wait * 10; i++)); do
    timeout 5 stat -c %s "${client[ost]}/ready" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start_ostrel() {
  [ -x "$ostreld" ] || { why[ost]="no $ostreld"; return 1; }
  portB=$(free_port) || { why[ost]="no free port"; return 1; }
  write_node_configs
  backing[ost]="$work/ost/vol"
  if ((loopback)); then
    start_node B -S || return 1
    client[ost]="$work/ost/B/mnt/Loopback/user/vol"
    wait_for_share || { why[ost]="the loopback share did not appear within $share_wait s"; return 1; }
    return 0
  fi
  start_node B || return 1
  start_node A || return 1
  client[ost]="$work/ost/A/mnt/server/vol"
  if ! wait_for_share; then
    why[ost]="peer share did not appear within $share_wait s"
    listening "$portB" || why[ost]+=" (node B does not listen on port $portB)"
    return 1
  fi
}

# Restarts the using side, so that nothing it cached is left.
remount() {
  case $1 in
    pt) stop_passthrough && start_passthrough ;;
    ssh) stop_sshfs && start_sshfs ;;
    ost)
      if ((loopback)); then
        stop_node B && start_node B -S
      else
        stop_node A && start_node A
      fi || return 1
      wait_for_share || { why[ost]="the share did not appear again within $share_wait s of a restart"; return 1; }
      ;;
  esac
}

# ------------------------------------------------------------------ the data
say "preparing the data in $work (${size_mib} MiB file, $((tree * tree)) + $copy_files small files)"
prepare_data() {
  local d="$work/data" i per size
  head -c "$((size_mib * 1048576))" /dev/urandom >"$d/big" || return 1
  mkdir "$d/tree" "$d/copy" || return 1
  for ((i = 0; i < tree; i++)); do
    mkdir "$d/tree/d$i" && head -c "$((tree * 1024))" /dev/urandom | split -b 1024 -a 5 - "$d/tree/d$i/f" || return 1
  done
  # The copied tree: directories of 100 files, 1 to 8 KiB by directory.
  for ((i = 0; i * 100 < copy_files; i++)); do
    per=$((copy_files - i * 100 < 100 ? copy_files - i * 100 : 100))
    size=$(((i % 8 + 1) * 1024))
    mkdir "$d/copy/d$i" && head -c "$((per * size))" /dev/urandom | split -b "$size" -a 5 - "$d/copy/d$i/f" || return 1
  done
  head -c "$((create_files * 4096))" /dev/urandom >"$d/create.blob" || return 1
  head -c 65536 /dev/urandom >"$d/ready"
  head -c $((64 * 1048576)) /dev/urandom >"$d/deadpeer.bin"
}
prepare_data || { echo "could not prepare the data in $work" >&2; exit 1; }
for b in pt/src ssh/src ost/vol; do
  # One copy of the data on disk: the serving directories hold hard links.
  ln "$work/data/big" "$work/data/ready" "$work/data/deadpeer.bin" "$work/$b/" &&
    cp -al "$work/data/tree" "$work/$b/tree" || { echo "could not link the data" >&2; exit 1; }
done
sync

for k in "${keys[@]}"; do
  case $k in
    pt) say "mounting the passthrough"; start_passthrough && why[pt]="" ;;
    ssh) say "starting sshd on 127.0.0.1 and mounting sshfs"; start_sshd && start_sshfs && why[ssh]="" ;;
    ost)
      if ((loopback)); then say "starting ostreld with its loopback view"; else say "starting two ostreld nodes"; fi
      start_ostrel && why[ost]=""
      ;;
  esac
  [ -n "${why[$k]}" ] && note "${title[$k]}: ${why[$k]}"
done

# ------------------------------------------------------------- the workloads
export LC_ALL=C
declare -A result=() # workload,key -> median seconds, or a failure text
declare -A detail=() # workload,key -> every timed run
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The untimed preparation of one run of workload $1 on column $2.
prepare() {
  local c=${client[$2]} b=${backing[$2]}
  case $1 in
    read_warm)
      bounded "$step_timeout" dd if="$b/big" of=/dev/null bs=1M status=none &&
        bounded 60 dd if="$c/big" iflag=nocache count=0 status=none ;;
    read_cold) bounded "$step_timeout" bash -c "sync && echo 3 >/proc/sys/vm/drop_caches" ;;
    write) bounded 60 rm -f "$c/wfile" && bounded "$step_timeout" sync ;;
    find_cold) remount "$2" || { why[$2]=${why[$2]:-the remount failed}; return 1; } ;;
    find_warm) : ;;
    create) bounded 120 rm -rf "$c/create" && bounded 60 mkdir "$c/create" && bounded "$step_timeout" sync ;;
    copy) bounded 120 rm -rf "$c/copy" && bounded "$step_timeout" sync ;;
  esac
}

# The timed part; stdout lands in $work/out.
timed_step() {
  local c=${client[$2]}
  case $1 in
    read_*) bounded "$step_timeout" dd if="$c/big" of=/dev/null bs=128k status=none ;;
    write) bounded "$step_timeout" dd if=/dev/zero of="$c/wfile" bs=128k count=$((size_mib * 8)) status=none ;;
    find_*) bounded "$step_timeout" bash -c 'find "$1" -type f -print0 | xargs -0 stat --format=%s | wc -l' _ "$c/tree" ;;
    create) bounded "$step_timeout" split -b 4096 -a 5 "$work/data/create.blob" "$c/create/f" ;;
    delete) bounded "$step_timeout" rm -r "$c/create" ;;
    copy) bounded "$step_timeout" cp -a "$work/data/copy" "$c/copy" ;;
  esac
}

# Checks after the warm-up that the step did what it should (the timed runs
# repeat it unchanged); on a failure sets `failed` to the reason.
check() {
  local c=${client[$2]} b=${backing[$2]} seen
  case $1 in
    read_warm) bounded "$step_timeout" cmp "$c/big" "$work/data/big" || failed="the file read differs" ;;
    write) [ "$(stat -c %s "$b/wfile")" = $((size_mib * 1048576)) ] || failed="the file written has the wrong size" ;;
    find_*)
      seen=$(cat "$work/out")
      [ "$seen" = $((tree * tree)) ] || failed="find saw $seen files, not $((tree * tree))"
      ;;
    create)
      [ "$(find "$b/create" -type f -size 4k | wc -l)" = "$create_files" ] &&
        cat "$b"/create/f* | cmp -s - "$work/data/create.blob" || failed="the files created differ"
      ;;
    delete) [ ! -e "$b/create" ] || failed="the files were not deleted" ;;
    copy) bounded "$step_timeout" diff -r "$work/data/copy" "$b/copy" || failed="the copy differs" ;;
  esac
  [ -z "$failed" ]
}

# Runs workload $1 (and, for create, delete after it) on column $2: one
# untimed warm-up, then the timed runs.
run_workload() {
  local w=$1 k=$2 run start seconds failed="" ws
  ws=$w
  [ "$w" = create ] && ws="create delete"
  local -A times=()
  for ((run = 0; run <= runs; run++)); do
    for w in $ws; do
      if [ "$w" != delete ]; then
        prepare "$w" "$k" || { failed="the preparation failed: $(tail -n 1 "$log")"; break 2; }
      fi
      start=$EPOCHREALTIME
      if ! timed_step "$w" "$k"; then
        seconds=$(since "$start")
        failed="failed after $seconds s: $(tail -n 1 "$log")"
        (($(awk -v s="$seconds" -v l="$step_timeout" 'BEGIN { print (s >= l) }'))) && failed="timed out after $seconds s"
        break 2
      fi
      seconds=$(since "$start")
      if ((run == 0)); then
        check "$w" "$k" || break 2
      else
        times[$w]+="$seconds "
      fi
    done
  done
  for w in $ws; do
    if [ -n "$failed" ]; then
      result[$w,$k]=$failed
    else
      detail[$w,$k]=${times[$w]}
      result[$w,$k]=$(printf '%s\n' ${times[$w]} | median)
    fi
    note "$(printf '%-11s %-10s %s' "${title[$k]}" "$w" "${detail[$w,$k]:-${result[$w,$k]}}")"
  done
  # Leave the space to the next workload.
  [ "$1" = write ] && bounded 60 rm -f "${client[$k]}/wfile"
  [ "$1" = copy ] && bounded 120 rm -rf "${client[$k]}/copy"
  return 0
}

workloads=(read_warm read_cold write find_cold find_warm create copy)
for w in "${workloads[@]}"; do
  say "workload $w"
  for k in "${keys[@]}"; do
    [ -z "${why[$k]}" ] || continue
    run_workload "$w" "$k"
  done
done

# ------------------------------------------------------------ dead peer
dead_stop="" dead_back=""
dead_limit=120  # well above the dead-peer limit of the multiplexer
measure_dead_peer() {
  if ((!dead_peer)); then dead_stop="not measured: --no-dead-peer"; return; fi
  if [[ " ${keys[*]} " != *" ost "* ]]; then dead_stop="not measured: no ostrel column"; return; fi
  if ((loopback)); then dead_stop="not measured: the loopback view has no peer to stop"; return; fi
  if [ -n "${why[ost]}" ]; then dead_stop="not measured: ${why[ost]}"; return; fi
  say "dead peer: SIGSTOP of node B, a read on node A"
  local c=${client[ost]} start rc
  # The file is open on the peer before B stops (a read-only open reaches
  # the peer with its first read), so what blocks and fails is a read.
  exec 3<"$c/deadpeer.bin" || { dead_stop="not measured: the file could not be opened"; return; }
  if ! bounded 60 bash -c 'head -c 131072 <&3 >/dev/null'; then
    exec 3<&-
    dead_stop="not measured: the file could not be read"
    return
  fi
  # Only node A's mount is touched while B is stopped: B's own mount hangs.
  kill -STOP "$ostB_pid" && stopped_pid=$ostB_pid
  start=$EPOCHREALTIME
  bounded "$dead_limit" bash -c 'exec dd of=/dev/null bs=128k status=none <&3'
  rc=$?
  exec 3<&-
  local elapsed
  elapsed=$(since "$start")
  case $rc in
    0) dead_stop="no error: the read completed in $elapsed s" ;;
    124 | 137) dead_stop="no error within $dead_limit s" ;;
    *) dead_stop="$elapsed s ($(tail -n 1 "$log" | sed 's/^dd: //'))" ;;
  esac
  kill -CONT "$ostB_pid"
  stopped_pid=""
  start=$EPOCHREALTIME
  local i
  for ((i = 0; i < 1200; i++)); do
    if timeout 5 cmp -s "$c/ready" "$work/data/ready"; then
      dead_back="$(since "$start") s"
      return
    fi
    sleep 0.1
  done
  dead_back="not readable within 120 s"
}
measure_dead_peer

# ------------------------------------------------------------ memory, table
# Stop everything before reading the peaks: each role's last lifetime counts.
stop_passthrough
stop_sshfs
stop_node A
stop_node B

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
fmt_cell() { # workload key -> the figure as shown, empty when missing
  local w=$1 k=$2 v
  case $w in
    mem_use | mem_serve)
      local role
      case $w,$k in
        mem_use,pt) role=pt ;; mem_use,ssh) role=ssh ;; mem_serve,ssh) role=ssh_server ;;
        mem_use,ost) if ((loopback)); then role=ostB; else role=ostA; fi ;;
        mem_serve,ost) ((loopback)) && return 0; role=ostB ;;
        *) return 0 ;;
      esac
      [ -n "${peak[$role]:-}" ] && mib "${peak[$role]}"
      return 0
      ;;
  esac
  v=${result[$w,$k]:-}
  [[ $v =~ ^[0-9.]+$ ]] || return 0
  case $w in
    read_* | write) awk -v m="$size_mib" -v s="$v" 'BEGIN { printf "%.0f", m / s }' ;;
    *) printf '%.2f' "$v" ;;
  esac
}
ratio() {
  [ -n "$1" ] && [ -n "$2" ] || { echo -; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

declare -A label=(
  [read_warm]="seq read ${size_mib} MiB, warm (MiB/s)"
  [read_cold]="seq read ${size_mib} MiB, cold (MiB/s)"
  [write]="seq write ${size_mib} MiB (MiB/s)"
  [find_cold]="find+stat $((tree * tree)) files, cold (s)"
  [find_warm]="find+stat $((tree * tree)) files, warm (s)"
  [create]="create $create_files x 4 KiB (s)"
  [delete]="delete $create_files files (s)"
  [copy]="cp -a $copy_files files in (s)"
  [mem_use]="peak RSS, using side (MiB)"
  [mem_serve]="peak RSS, serving side (MiB)"
)
rows=(read_warm read_cold write find_cold find_warm create delete copy mem_use mem_serve)

echo
echo "Volume benchmark: median of $runs timed run(s) after one warm-up; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if ((loopback)); then
  echo "ostrel: the loopback view of one node (--ostrel-loopback): front end and shares, no network"
else
  echo "ostrel: node A using a writable share of node B over 127.0.0.1"
fi
printf '%-36s %12s %12s %12s %13s %19s\n' workload passthrough sshfs ostrel ostrel/sshfs ostrel/passthrough
for w in "${rows[@]}"; do
  pt=$(fmt_cell "$w" pt) ssh=$(fmt_cell "$w" ssh) ost=$(fmt_cell "$w" ost)
  printf '%-36s %12s %12s %12s %13s %19s\n' "${label[$w]}" "${pt:--}" "${ssh:--}" "${ost:--}" \
    "$(ratio "$ost" "$ssh")" "$(ratio "$ost" "$pt")"
done
echo "ratios of the figures as shown: for MiB/s higher is better, for s and MiB lower is better"
for k in "${keys[@]}"; do
  [ -n "${why[$k]}" ] && echo "${title[$k]}: ${why[$k]}"
  for w in "${rows[@]}"; do
    v=${result[$w,$k]:-}
    [ -n "$v" ] && ! [[ $v =~ ^[0-9.]+$ ]] && echo "${title[$k]}: ${label[$w]%% (*}: $v"
  done
done
[[ " ${keys[*]} " == *" ssh "* ]] && echo "sshfs memory: using side sshfs + ssh, serving side the sshd session processes + sftp-server"
echo
echo "dead peer, SIGSTOP of the serving node to the first error of a blocked read: $dead_stop"
echo "  (bound: the multiplexer gives a silent peer up after 22.0 or 23.6 s, plus one ping period, 2.4 s: 26.0 s)"
[ -n "$dead_back" ] && echo "dead peer, SIGCONT of the serving node to its share readable again: $dead_back"
echo
echo "timed runs (s):"
for w in "${rows[@]}"; do
  for k in "${keys[@]}"; do
    [ -n "${detail[$w,$k]:-}" ] && printf '  %-36s %-12s %s\n' "${label[$w]}" "${title[$k]}" "${detail[$w,$k]}"
  done
done
exit 0
