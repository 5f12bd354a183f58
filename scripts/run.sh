#!/usr/bin/env bash
# Main job: install what is missing, build the Windows tool, and start it under
# Wine in a work directory that holds its config.json.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root_dir=$(pwd)

jobs=$(nproc 2>/dev/null || echo 4)
(( jobs > 8 )) && jobs=8

bash scripts/setup.sh
cmake --preset windows
cmake --build --preset windows --parallel "$jobs"

exe="$root_dir/build/windows/app/camera_rotation.exe"
if [[ ! -f "$exe" || ! -f "$root_dir/app/config.json" ]]; then
  echo "run.sh: built; $exe or app/config.json not there yet, nothing to start"
  exit 0
fi

work="$root_dir/build/run"
mkdir -p "$work"
cp "$root_dir/app/config.json" "$work/config.json"
cd "$work"
exec bash "$root_dir/scripts/wine-env.sh" bash "$root_dir/scripts/wine-run.sh" "$exe"
