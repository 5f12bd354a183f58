#!/usr/bin/env bash
# What camera_rotation.exe costs while it idles, beside bare_hook.exe (a
# program that only installs one low-level keyboard hook), in one run under
# Wine: processor time and wake-ups (context switches of all its threads) per
# second, and resident memory, read from the host's /proc. Each program runs
# on its own for the same number of seconds after 3 s to settle, so that the
# wineserver's share (every wait and timer of a Wine program goes through it)
# can be told apart too.
#
#   cmake --preset windows-bench && cmake --build --preset windows-bench
#   bash app/bench/idle.sh [seconds, default 10]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$(pwd)
seconds=${1:-10}
build="${KEYBOARD_BUILD_ROOT:-build}"
[[ $build = /* ]] || build="$root/$build"
tool="$build/windows-bench/app/camera_rotation.exe"
bare="$build/windows-bench/app/bench/bare_hook.exe"
for exe in "$tool" "$bare"; do
  [[ -f $exe ]] || { echo "idle.sh: $exe missing; build the windows-bench preset first" >&2; exit 1; }
done

source scripts/wine-env.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/camera-idle.XXXXXX")
trap 'wine_env_stop; rm -rf "$work"' EXIT
wine_env_start >/dev/null
cp app/config.json "$work/config.json"

# Processor time of a process, all its threads, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'; }
# Context switches of all its threads.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# The wineserver of this prefix.
server_pid() {
  local p
  for p in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
    if { tr '\0' '\n' < "/proc/$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$p"; return
    fi
  done
}
server=$(server_pid)

declare -A cpu wakes rss srv
measure() {  # name exe
  local name=$1 exe=$2 pid c0 c1 s0 s1 w0 w1 t0 t1
  (cd "$work" && exec setarch "$(uname -m)" -R wine "$exe" </dev/null >"$work/$name.out" 2>&1) &
  pid=$!
  sleep 3
  if [[ ! -d /proc/$pid ]]; then echo "idle.sh: $name ended early:" >&2; cat "$work/$name.out" >&2; exit 1; fi
  c0=$(cpu_ns "$pid"); w0=$(switches "$pid"); s0=$( [[ -n $server ]] && cpu_ns "$server" || echo 0 ); t0=$(date +%s.%N)
  sleep "$seconds"
  c1=$(cpu_ns "$pid"); w1=$(switches "$pid"); s1=$( [[ -n $server ]] && cpu_ns "$server" || echo 0 ); t1=$(date +%s.%N)
  rss[$name]=$(rss_kib "$pid")
  cpu[$name]=$(awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 / (t1 - t0) }')
  srv[$name]=$(awk -v a="$s0" -v b="$s1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 / (t1 - t0) }')
  wakes[$name]=$(awk -v a="$w0" -v b="$w1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.1f", (b - a) / (t1 - t0) }')
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

measure bare "$bare"
measure tool "$tool"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
echo "idle, ${seconds} s each after 3 s to settle (processor time: 1000 ms per s is one core)"
printf '%-18s %14s %14s %14s %22s\n' program "cpu ms per s" "wakes per s" "resident KiB" "wineserver cpu ms per s"
printf '%-18s %14s %14s %14s %22s\n' "bare hook" "${cpu[bare]}" "${wakes[bare]}" "${rss[bare]}" "${srv[bare]}"
printf '%-18s %14s %14s %14s %22s\n' camera_rotation "${cpu[tool]}" "${wakes[tool]}" "${rss[tool]}" "${srv[tool]}"
printf '%-18s %14s %14s %14s %22s\n' "tool / bare" "$(ratio "${cpu[tool]}" "${cpu[bare]}")" \
  "$(ratio "${wakes[tool]}" "${wakes[bare]}")" "$(ratio "${rss[tool]}" "${rss[bare]}")" "$(ratio "${srv[tool]}" "${srv[bare]}")"
printf '%-18s %14s %14s %14s %22s\n' "tool - bare" "$(minus "${cpu[tool]}" "${cpu[bare]}")" \
  "$(minus "${wakes[tool]}" "${wakes[bare]}")" "$(minus "${rss[tool]}" "${rss[bare]}")" "$(minus "${srv[tool]}" "${srv[bare]}")"
