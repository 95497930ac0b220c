#!/usr/bin/env bash
# Times the mounted volume end to end: a node offers one share to one peer,
# `ostreld -f -S` mounts it and shows it under Loopback/, and two workloads
# run through the FUSE front end, each repeated, with the median printed:
#
#   stat   find + stat over FILES files in directories of 100
#   read   one sequential read of a READ_MIB MiB file (dd, 1 MiB blocks)
#
# Run by ./dev bench where /dev/fuse exists; needs root (or FUSE rights).
# Arguments: the build directory, then optionally FILES (10000), READ_MIB
# (1024) and REPEAT (5). The figures depend on the machine's load: compare
# runs made under the same conditions.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-10000}
read_mib=${3:-1024}
repeat=${4:-5}
ostreld="$build/src/front/ostreld"
[ -x "$ostreld" ] || { echo "no ostreld in $build" >&2; exit 2; }
[ -e /dev/fuse ] || { echo "skipped: /dev/fuse is missing" >&2; exit 77; }

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
mnt="$work/mnt"
daemon=""
cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon" 2>/dev/null || true
  fi
  if grep -q " $mnt fuse" /proc/mounts 2>/dev/null; then
    fusermount -u "$mnt" 2>/dev/null || fusermount -u -z "$mnt" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/data/tree" "$mnt"
for ((d = 0; d * 100 < files; d++)); do
  mkdir "$work/data/tree/d$d"
  (cd "$work/data/tree/d$d" && for ((f = 0; f < 100 && d * 100 + f < files; f++)); do : >"f$f"; done)
done
head -c "$((read_mib * 1024 * 1024))" /dev/urandom >"$work/data/big"
sync  # written back before the clock runs

cat >"$work/node.json" <<JSON
{
  "id": "1",
  "listen": 0,
  "peers": [
    {"id": "b0b", "name": "bench", "secret": "bench-secret", "shares": [{"name": "data", "path": "$work/data"}]}
  ]
}
JSON
(cd "$work" && exec "$ostreld" -f -S -c node.json -m mnt >"$work/ostreld.log" 2>&1) &
daemon=$!
for _ in $(seq 100); do
  grep -q " $mnt fuse" /proc/mounts && break
  kill -0 "$daemon" 2>/dev/null || { cat "$work/ostreld.log"; echo "the daemon ended early" >&2; exit 1; }
  sleep 0.1
done
grep -q " $mnt fuse" /proc/mounts || { cat "$work/ostreld.log"; echo "the volume did not appear" >&2; exit 1; }
share="$mnt/Loopback/bench/data"

seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
stat_all() { find "$share/tree" -type f -print0 | xargs -0 stat --format=%s | wc -l; }
read_big() { dd if="$share/big" of=/dev/null bs=1M status=none; }

[ "$(stat_all)" -eq "$files" ] || { echo "the volume does not show $files files" >&2; exit 1; }
stat_times=()
read_times=()
for ((i = 0; i < repeat; i++)); do
  sleep 1.2  # the kernel keeps names and attributes for 1 s: every run asks the daemon
  stat_times+=("$(seconds stat_all)")
  read_times+=("$(seconds read_big)")
done
stat_median=$(printf '%s\n' "${stat_times[@]}" | median)
read_median=$(printf '%s\n' "${read_times[@]}" | median)
echo "find + stat over $files files: ${stat_times[*]} s; median $stat_median s"
echo "read of $read_mib MiB: ${read_times[*]} s; median $read_median s" \
  "($(awk -v m="$read_mib" -v s="$read_median" 'BEGIN { printf "%.0f", m / s }') MiB/s)"
