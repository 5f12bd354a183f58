#!/usr/bin/env bash
# Runs one Windows executable under Wine: CTest's CMAKE_CROSSCOMPILING_EMULATOR.
#
# Inside `bash scripts/wine-env.sh ...` (as scripts/test.sh runs the windows
# suite) it uses that run's prepared prefix and persistent wineserver. Called on
# its own it makes a throwaway prefix just for this one executable (slow: about
# 10 s each, but self-contained).
#
# Note: Wine reports exit codes modulo 256; a crash shows up as status 5.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${KEYBOARD_WINE_READY:-}" || -z "${WINEPREFIX:-}" ]]; then
  exec bash "$here/wine-env.sh" bash "$here/wine-run.sh" "$@"
fi
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
# Keep Wine's console code away from a controlling terminal: tests read no input.
[[ -t 0 ]] && exec </dev/null

# Listing a test program's tests (CTest does it for every program before the
# first test runs) is no test: a listing that fails, as a Wine process start
# now and then does, would abort the whole run with no test run at all. It is
# tried up to three times, each failure reported with what it printed.
if [[ " $* " == *" --gtest_list_tests "* ]]; then
  for attempt in 1 2 3; do
    out=$(wine "$@" 2>"${TMPDIR:-/tmp}/wine-run-list.$$")
    status=$?
    errors=$(cat "${TMPDIR:-/tmp}/wine-run-list.$$"); rm -f "${TMPDIR:-/tmp}/wine-run-list.$$"
    if [[ $status -eq 0 ]]; then
      printf '%s\n' "$out"
      [[ -n $errors ]] && printf '%s\n' "$errors" >&2
      exit 0
    fi
    printf 'wine-run: listing the tests of %s failed (status %d, try %d of 3)\n' "$1" "$status" "$attempt" >&2
    [[ -n $out ]] && printf '  out: %s\n' "$out" >&2
    [[ -n $errors ]] && printf '  err: %s\n' "$errors" >&2
    sleep 1
  done
  exit "$status"
fi
exec wine "$@"
