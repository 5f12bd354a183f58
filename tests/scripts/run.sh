#!/usr/bin/env bash
# The test command tried as a user with a build folder of their own:
# `KEYBOARD_BUILD_ROOT=<outside the checkout> bash scripts/test.sh linux`, run
# twice in a row. Both runs build with the number of jobs asked for
# (KEYBOARD_JOBS), find the linux suite's tests and pass them, the second as
# many as the first; nothing in the checkout is written by either; a jobs
# setting that is no number is refused before anything is done. A Wine run
# leaves nothing in TMPDIR and starts its programs unrandomised.
#
#   bash tests/scripts/run.sh [WORK_DIR]     (default: build/scripts)
#
# WORK_DIR holds the logs. The build root is WORK_DIR/root when WORK_DIR lies
# outside the checkout; otherwise a temporary folder, removed at the end.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$here/../.." && pwd)
work=${1:-$root_dir/build/scripts}
jobs=${KEYBOARD_JOBS:-4}
exec </dev/null

rm -rf "$work"
mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
passed=0
failed=0

check() {
  local name=$1; shift
  local log="$work/logs/$name.log"
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1)); echo "ok    $name"
  else
    failed=$((failed + 1)); echo "FAIL  $name (log: $log)"; tail -n 25 "$log" | sed 's/^/      /'
  fi
}

inside_checkout() { [[ $1/ == "$root_dir"/* ]]; }

if inside_checkout "$work"; then
  build_root=$(mktemp -d "${TMPDIR:-/tmp}/keyboard-build-root.XXXXXX") || exit 1
  trap 'rm -rf "$build_root"' EXIT
else
  build_root="$work/root"
fi
echo "      (build root $build_root)"

# Everything in the checkout written after this, but for this suite's own
# folder and the log of it that scripts/test.sh keeps beside it.
marker="$work/started"
touch "$marker"
written_in_checkout() {
  find "$root_dir" \( -path "$root_dir/.git" -o -path "$work" -o -path "$(dirname "$work")/logs" \) -prune \
    -o -newer "$marker" -print
}

# One run of the linux suite in the build root; its output in the log, the
# number of tests it passed on standard output's last line.
linux_run() {
  KEYBOARD_BUILD_ROOT="$build_root" KEYBOARD_JOBS="$jobs" bash "$root_dir/scripts/test.sh" linux || return 1
}
tests_passed() {
  local log=$1 line
  grep -q "^==== linux: build ($jobs jobs) ====\$" "$log" || { echo "no build with $jobs jobs"; return 1; }
  ! grep -q "No tests were found" "$log" || { echo "no tests found"; return 1; }
  line=$(grep -E '^linux: ok: 100% tests passed, 0 tests failed out of [0-9]+' "$log") || { echo "no passing linux run"; return 1; }
  sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line"
}

run_twice() {
  local first second
  linux_run >"$work/logs/first.log" 2>&1 || { echo "first run failed"; tail -n 30 "$work/logs/first.log"; return 1; }
  first=$(tests_passed "$work/logs/first.log") || { echo "first run: $first"; return 1; }
  echo "first run: $first tests passed"
  linux_run >"$work/logs/second.log" 2>&1 || { echo "second run failed"; tail -n 30 "$work/logs/second.log"; return 1; }
  second=$(tests_passed "$work/logs/second.log") || { echo "second run: $second"; return 1; }
  echo "second run: $second tests passed"
  (( first > 0 && second == first )) || { echo "the runs differ: $first and $second tests"; return 1; }
}
check linux-twice run_twice

checkout_untouched() {
  local written
  written=$(written_in_checkout)
  [[ -z $written ]] || { echo "written into the checkout:"; echo "$written"; return 1; }
}
check checkout-untouched checkout_untouched

bad_jobs_refused() {
  local out
  out=$(KEYBOARD_BUILD_ROOT="$build_root" KEYBOARD_JOBS=many bash "$root_dir/scripts/test.sh" linux 2>&1) && {
    echo "accepted KEYBOARD_JOBS=many"; return 1; }
  printf '%s\n' "$out"
  grep -q "KEYBOARD_JOBS must be a whole number" <<<"$out"
}
check bad-jobs-refused bad_jobs_refused

# A Wine run keeps everything of its own (the wineserver's socket folder
# included) in its one temporary directory: the caller's TMPDIR is left as
# it was.
wine_leaves_no_folders() {
  local tmp left
  tmp="$work/tmp"
  mkdir -p "$tmp"
  TMPDIR="$tmp" bash "$root_dir/scripts/wine-env.sh" wine cmd /c exit 0 || { echo "the Wine run failed"; return 1; }
  left=$(ls -A "$tmp")
  [[ -z $left ]] || { echo "left in TMPDIR:"; echo "$left"; return 1; }
}
check wine-leaves-no-folders wine_leaves_no_folders

# Every Windows program of a run starts with the address space unrandomised
# (ADDR_NO_RANDOMIZE, 0x0040000, in its personality): with a randomised heap
# about one start in two thousand dies for want of the shared user data page.
# Read by the Wine process itself, through Wine's drive of the Linux root.
wine_runs_unrandomised() {
  local personality
  personality=$(bash "$root_dir/scripts/wine-env.sh" bash "$root_dir/scripts/wine-run.sh" \
    cmd /c type 'Z:\proc\self\personality' | tr -d '\r') || { echo "the Wine run failed"; return 1; }
  echo "personality of the Wine process: $personality"
  [[ $personality =~ ^[0-9a-f]+$ ]] && (( (16#$personality & 16#0040000) != 0 ))
}
check wine-runs-unrandomised wine_runs_unrandomised

echo "scripts: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
