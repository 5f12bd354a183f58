#!/usr/bin/env bash
# Main job: install what is missing, build the Windows tool as users get it
# (preset windows-release: optimised, stripped, no test programs), and start
# it under Wine in a work directory that holds its config.json.
#
# KEYBOARD_BUILD_ROOT (default: build) and KEYBOARD_JOBS (default: the number
# of cores, at most 8) as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root_dir=$(pwd)

name=run.sh
source scripts/settings.sh

bash scripts/setup.sh
dir="$build_root/windows-release"
cmake --preset windows-release -B "$dir"
cmake --build "$dir" --parallel "$jobs"

exe="$dir/app/camera_rotation.exe"
if [[ ! -f "$exe" ]]; then
  echo "run.sh: $exe was not built" >&2
  exit 1
fi

# The tool reads ./config.json from its working directory: start it in a
# fresh temporary directory holding the sample configuration. It prints its
# help text and then waits for its hotkeys until it is ended (Ctrl+C).
work=$(mktemp -d "${TMPDIR:-/tmp}/camera-rotation.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$root_dir/app/config.json" "$work/config.json"
echo "run.sh: starting camera_rotation.exe under Wine in $work (Ctrl+C ends it)"
cd "$work"
# Wine shows the help text's Chinese characters only with a UTF-8 locale.
if [[ "$(locale charmap 2>/dev/null)" != "UTF-8" ]]; then
  export LC_ALL=C.UTF-8
fi
status=0
bash "$root_dir/scripts/wine-env.sh" bash "$root_dir/scripts/wine-run.sh" "$exe" || status=$?
exit "$status"
