#!/usr/bin/env bash
# The demonstration run by ./dev demo: three nodes on this machine that share
# directories over encrypted links on 127.0.0.1, one of them reachable only
# through ostrel-relay, with a short tour of what each one sees. Arguments:
# the build directory, then optionally --keep (stay up until Ctrl-C).
# Everything it starts is ended by its PID, and every volume unmounted, also
# when a step fails or Ctrl-C comes.
set -uo pipefail

build=$(cd "${1:-build}" && pwd)
keep=0
[ "${2:-}" = "--keep" ] && keep=1
ostreld="$build/src/front/ostreld"
relay="$build/tools/ostrel-relay"
snap="$build/tools/ostrel-snap"

work=$(mktemp -d /tmp/ostrel-demo.XXXXXX)
cd "$work" || exit 1  # the tour's commands use paths relative to it
declare -A pid=()   # node name -> daemon PID
relay_pid=""

mounted() { grep -q " $1 fuse" /proc/mounts 2>/dev/null; }

# Ends one PID: SIGTERM, a bounded wait, then SIGKILL.
end_pid() {
  local p=$1
  kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
}

cleanup() {
  local node
  for node in "${!pid[@]}"; do end_pid "${pid[$node]}"; done
  for node in home laptop cabin; do
    if mounted "$work/$node/mnt"; then
      fusermount -u "$work/$node/mnt" 2>/dev/null || fusermount -u -z "$work/$node/mnt" 2>/dev/null
    fi
  done
  [ -n "$relay_pid" ] && end_pid "$relay_pid"
  cd / && rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "interrupted: cleaning up"; exit 130' INT TERM

say() { printf '\n\033[1m--- %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; local rc=$?; [ $rc -eq 0 ] || printf '(exit status %d)\n' "$rc"; return 0; }
runsh() { printf '$ %s\n' "$1"; sh -c "$1"; local rc=$?; [ $rc -eq 0 ] || printf '(exit status %d)\n' "$rc"; return 0; }
fail() { echo "demo failed: $*"; exit 1; }

# A TCP port that no socket of this machine uses now (/proc/net/tcp lists the
# ports in use, in hexadecimal), tried at most 200 times.
free_port() {
  local port hex
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    hex=$(printf ':%04X ' "$port")
    grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

# wait_for SECONDS TEXT COMMAND...: polls COMMAND every 0.1 s, bounded.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what did not happen within $seconds seconds"
}
shows() { [ -d "$work/$1/mnt/$2" ]; }
hides() { [ ! -e "$work/$1/mnt/$2" ]; }

start_node() {
  local node=$1
  shift
  mkdir -p "$work/$node/mnt"
  (cd "$work/$node" && exec "$ostreld" -f -v -v "$@" -c etc/node.json -m mnt) >>"$work/$node/log" 2>&1 &
  pid[$node]=$!
  wait_for 10 "the volume of $node" mounted "$work/$node/mnt"
}

stop_node() {
  local node=$1
  fusermount -u "$work/$node/mnt" 2>/dev/null
  for _ in $(seq 100); do kill -0 "${pid[$node]}" 2>/dev/null || break; sleep 0.1; done
  end_pid "${pid[$node]}"
  unset "pid[$node]"
}

home_port=$(free_port) && laptop_port=$(free_port) && call_port=$(free_port) && wait_port=$(free_port) ||
  fail "no free ports"

say "Three nodes on this machine: home and laptop listen on 127.0.0.1; cabin cannot be reached and waits at a relay"
for node in home laptop cabin; do mkdir -p "$work/$node/etc"; done
mkdir -p "$work/home/photos/2026" "$work/home/inbox" "$work/laptop/music" "$work/cabin/logbook"
head -c 400000 /dev/urandom > "$work/home/photos/2026/beach.jpg"
echo "Sunset over the lake"      > "$work/home/photos/2026/caption.txt"
echo "la la la"                  > "$work/laptop/music/song.txt"
echo "Day 1: the roof is fixed"  > "$work/cabin/logbook/diary.txt"
"$snap" "$work/home/photos" "$work/home/photos/last-year.snap" >/dev/null || fail "ostrel-snap failed"
run find "home/photos" "home/inbox" "laptop/music" "cabin/logbook" -type f

# Each pair of nodes shares one secret; each side lists what it offers the other.
cat > "$work/home/etc/node.json" <<JSON
{
  "id": "1",
  "listen": $home_port,
  "peers": [
    {"id": "2", "name": "laptop", "secret": "home+laptop secret",
     "addrs": ["127.0.0.1:$laptop_port"],
     "shares": [{"path": "$work/home/photos"}, {"path": "$work/home/inbox", "write": true}]},
    {"id": "3", "name": "cabin", "secret": "home+cabin secret",
     "addrs": ["127.0.0.1:$call_port"],
     "shares": [{"path": "$work/home/photos"}]}
  ]
}
JSON
cat > "$work/laptop/etc/node.json" <<JSON
{
  "id": "2",
  "listen": $laptop_port,
  "peers": [
    {"id": "1", "name": "home", "secret": "home+laptop secret",
     "addrs": ["127.0.0.1:$home_port"],
     "shares": [{"path": "$work/laptop/music"}]}
  ]
}
JSON
cat > "$work/cabin/etc/node.json" <<JSON
{
  "id": "3",
  "relays": ["127.0.0.1:$wait_port"],
  "peers": [
    {"id": "1", "name": "home", "secret": "home+cabin secret",
     "shares": [{"path": "$work/cabin/logbook"}], "writes": ["logbook"]}
  ]
}
JSON
say "home's configuration: laptop is reached directly, cabin through the relay's calling port"
cat "$work/home/etc/node.json"
say "cabin's configuration: it does not listen; it waits at the relay's waiting port"
cat "$work/cabin/etc/node.json"

say "Starting the relay (calls on $call_port are joined with connections parked on $wait_port)"
printf '$ %s\n' "ostrel-relay -b 127.0.0.1 $call_port:$wait_port"
"$relay" -b 127.0.0.1 "$call_port:$wait_port" >"$work/relay.log" 2>&1 &
relay_pid=$!
wait_for 5 "the relay's start" grep -q "Relaying calls" "$work/relay.log"

say "Starting the three daemons (home with the loopback directory, -S)"
start_node cabin
start_node laptop
start_node home -S
wait_for 20 "home seeing laptop" shows home laptop
wait_for 20 "home seeing cabin" shows home cabin
wait_for 20 "cabin seeing home" shows cabin home
wait_for 20 "laptop seeing home" shows laptop home
# The log lines after the date and thread number, each with the node that wrote it.
for node in home laptop cabin; do
  grep -h "connected to" "$work/$node/log" | sed "s/^[^ ]* [^ ]* /  $node: /"
done
grep "Pairing" "$work/relay.log" | sed 's/^[^ ]* [^ ]* /  relay: /'

say "Who sees what: each volume shows the connected peers, each with the shares offered to this node"
run ls "home/mnt" "laptop/mnt" "cabin/mnt"
run ls "home/mnt/laptop" "home/mnt/cabin" "laptop/mnt/home" "cabin/mnt/home"

say "home's own shares as each peer sees them: the loopback view"
run ls "home/mnt/Loopback" "home/mnt/Loopback/laptop" "home/mnt/Loopback/cabin"

say "Rights: laptop may write to home's inbox, and the file lands on home's disk"
runsh "echo 'Back on Sunday' > 'laptop/mnt/home/inbox/note.txt'"
run cat "home/inbox/note.txt"
say "... but photos are read-only for laptop"
runsh "echo 'scribble' > 'laptop/mnt/home/photos/scribble.txt'"
say "home writes to cabin's logbook through the relay"
runsh "echo 'Day 2: visited from home' >> 'home/mnt/cabin/logbook/diary.txt'"
run cat "cabin/logbook/diary.txt"

say "A copy through the peer: cabin copies home's photos, over the relay"
run cp -a "cabin/mnt/home/photos" "cabin/copied-photos"
run diff -r "home/photos" "cabin/copied-photos"
runsh "cmp 'cabin/copied-photos/2026/beach.jpg' 'home/photos/2026/beach.jpg' && echo 'beach.jpg: identical'"
say "The snapshot last-year.snap shows beside its share as a read-only tree"
run ls "laptop/mnt/home" "laptop/mnt/home/photos.last-year/2026"

say "laptop leaves: its daemon stops, and home's volume no longer shows it"
stop_node laptop
wait_for 10 "laptop leaving home's volume" hides home laptop
run ls "home/mnt"
say "laptop comes back and connects again"
start_node laptop
wait_for 20 "laptop coming back" shows home laptop
run ls "home/mnt" "home/mnt/laptop/music"

if [ "$keep" = 1 ]; then
  say "Volumes: $work/home/mnt, $work/laptop/mnt, $work/cabin/mnt; press Ctrl-C to stop everything"
  wait "${pid[home]}"
else
  say "Stopping the daemons and the relay"
  for node in home laptop cabin; do stop_node "$node"; done
  end_pid "$relay_pid"
  relay_pid=""
fi
left=0
for node in home laptop cabin; do mounted "$work/$node/mnt" && left=1; done
[ "$left" = 0 ] && echo "all volumes unmounted; nothing left running" || echo "a volume is still mounted!"
