#!/usr/bin/env bash
# Runs one Windows executable under Wine: CTest's CMAKE_CROSSCOMPILING_EMULATOR.
#
# Inside `bash scripts/wine-env.sh ...` (as scripts/test.sh runs the windows
# suite) it uses that run's prepared prefix and persistent wineserver, and runs
# with the run's unrandomised address space. Called on its own it makes a
# throwaway prefix just for this one executable (slow: about 10 s each, but
# self-contained).
#
# Note: Wine reports exit codes modulo 256; a crash shows up as status 5.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${KEYBOARD_WINE_READY:-}" || -z "${WINEPREFIX:-}" ]]; then
  exec bash "$here/wine-env.sh" bash "$here/wine-run.sh" "$@"
fi
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
# Keep Wine's console code away from a controlling terminal: tests read no input.
if [[ -t 0 ]]; then
  exec wine "$@" </dev/null
fi
exec wine "$@"
