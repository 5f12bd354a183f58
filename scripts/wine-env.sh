#!/usr/bin/env bash
# A fresh, private Wine prefix for one test run.
#
#   bash scripts/wine-env.sh COMMAND [ARGS...]
#       makes a new prefix in a temporary directory, starts a persistent
#       wineserver for it, runs COMMAND with WINEPREFIX (and friends) exported
#       and the address space unrandomised (see wine_env_fixed_layout), then
#       stops the server and deletes the prefix. Exits with COMMAND's status.
#
#   source scripts/wine-env.sh; wine_env_start; ...; wine_env_stop
#       the same as functions, for scripts that run several commands.
#
# Wine runs headless: DISPLAY is unset so Wine's own US keyboard layout
# applies (under X the layout would come from the X server). Low-level hooks are
# global to one wineserver, so everything started inside one prefix sees the
# input injected by any of its processes.
#
# Everything of the run stays in its one temporary directory: TMPDIR points
# into it while the run lasts (the wineserver makes its socket folder,
# wine-XXXXXX, in TMPDIR when there is no /run/user/<uid>), so nothing is
# left behind in the caller's TMPDIR.

wine_env_log() { printf 'wine-env: %s\n' "$*" >&2; }

# Runs a command, and every process it starts, with the address space laid out
# the same way each time (no randomisation). Wine's loader sits at 0x7d000000
# and the kernel puts its heap anywhere in the gigabyte above; about one start
# in two thousand the heap covers 0x7ffe0000, where every Windows process needs
# its shared user data, and the process dies at once ("wine: failed to map the
# shared user data: c0000018"). Unrandomised, the heap always follows the
# loader.
wine_env_fixed_layout() { setarch "$(uname -m)" -R "$@"; }

# Environment every Wine process of ours gets.
wine_env_export() {
  unset DISPLAY WAYLAND_DISPLAY
  export WINEDEBUG=-all
  export WINEARCH=win64
  # No Mono / Gecko installers: nothing here needs .NET or HTML.
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  export HOME="${HOME:-/tmp}"
}

wine_env_start() {
  if [[ -n "${KEYBOARD_WINE_READY:-}" && -n "${WINEPREFIX:-}" ]]; then
    return 0   # an enclosing run already prepared one
  fi
  local t0 t1
  t0=$(date +%s.%N)
  wine_env_export
  KEYBOARD_WINE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/keyboard-wine.XXXXXX") || return 1
  export KEYBOARD_WINE_DIR
  export WINEPREFIX="$KEYBOARD_WINE_DIR/prefix"
  mkdir -p "$KEYBOARD_WINE_DIR/tmp"
  KEYBOARD_WINE_CALLER_TMPDIR=${TMPDIR-unset}
  export TMPDIR="$KEYBOARD_WINE_DIR/tmp"
  # Order matters: create the prefix, let its server exit, then start a
  # persistent server and warm it up. A persistent server started before the
  # first wineboot on a new prefix makes later processes stall for seconds.
  if ! wine_env_fixed_layout timeout 300 wineboot -i </dev/null >"$KEYBOARD_WINE_DIR/wineboot.log" 2>&1; then
    wine_env_log "wineboot -i failed; log:"; cat "$KEYBOARD_WINE_DIR/wineboot.log" >&2
    wine_env_stop; return 1
  fi
  timeout 120 wineserver -w
  wine_env_fixed_layout wineserver -p
  if ! wine_env_fixed_layout timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1; then
    wine_env_log "warm-up 'wine cmd /c exit' failed"
    wine_env_stop; return 1
  fi
  export KEYBOARD_WINE_READY=1
  t1=$(date +%s.%N)
  wine_env_log "prefix $WINEPREFIX ready in $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b-a}') s"
}

wine_env_stop() {
  if [[ -n "${KEYBOARD_WINE_DIR:-}" && -d "$KEYBOARD_WINE_DIR" ]]; then
    WINEPREFIX="$KEYBOARD_WINE_DIR/prefix" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$KEYBOARD_WINE_DIR/prefix" timeout 30 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$KEYBOARD_WINE_DIR"
  fi
  if [[ -n "${KEYBOARD_WINE_CALLER_TMPDIR:-}" ]]; then
    if [[ $KEYBOARD_WINE_CALLER_TMPDIR == unset ]]; then unset TMPDIR; else export TMPDIR=$KEYBOARD_WINE_CALLER_TMPDIR; fi
  fi
  unset KEYBOARD_WINE_DIR KEYBOARD_WINE_READY WINEPREFIX KEYBOARD_WINE_CALLER_TMPDIR
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -u
  if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
  fi
  if [[ -n "${KEYBOARD_WINE_READY:-}" && -n "${WINEPREFIX:-}" ]]; then
    exec "$@"   # nested: reuse the prefix of the enclosing run
  fi
  trap 'wine_env_stop' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  wine_env_start || exit 1
  status=0
  wine_env_fixed_layout "$@" || status=$?
  exit "$status"
fi
