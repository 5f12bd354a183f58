# The settings scripts/run.sh and scripts/test.sh share, read from the
# environment. Sourced from the checkout's root, with `name` set to the
# calling script's name for messages:
#   build_root  KEYBOARD_BUILD_ROOT (default: build), made absolute
#   jobs        KEYBOARD_JOBS (default: the number of cores, at most 8)
build_root=${KEYBOARD_BUILD_ROOT:-build}
[[ $build_root = /* ]] || build_root="$(pwd)/$build_root"
jobs=${KEYBOARD_JOBS:-}
if [[ -z $jobs ]]; then
  jobs=$(nproc 2>/dev/null || echo 4)
  (( jobs > 8 )) && jobs=8
elif [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$name: KEYBOARD_JOBS must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi
