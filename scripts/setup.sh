#!/usr/bin/env bash
# Installs the Debian packages this project needs to build and test.
# Idempotent: installs nothing (and does not touch the package lists) when
# every package is already present. Works as root or through sudo.
#
#   bash scripts/setup.sh            build + test packages
#   bash scripts/setup.sh --tools    also what tools/gen_canonical_names.py needs
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkgconf
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  g++-mingw-w64-x86-64-posix
  clang-14 libclang-rt-14-dev
  wine64 wine
  kbd
  qemu-system-x86 busybox-static
)
for arg in "$@"; do
  case "$arg" in
    --tools) packages+=(python3 python3-fonttools x11proto-dev) ;;
    *) echo "setup.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi
echo "setup: installing ${missing[*]}"

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo -n)   # never prompt: CI has no terminal
  sudo -n true 2>/dev/null || sudo=(sudo)
else
  echo "setup: not root and no sudo; install as root: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_install() {
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"
}
# Update the lists first only if there are none; otherwise try with the lists
# we have and update once if that fails (stale lists, unknown package).
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  "${sudo[@]}" apt-get update
  apt_install
elif ! apt_install; then
  echo "setup: install failed, updating package lists and retrying" >&2
  "${sudo[@]}" apt-get update
  apt_install
fi
