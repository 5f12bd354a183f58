#!/usr/bin/env bash
# The library as a package, tried as a user's project takes it in:
#  - the library alone configures with no third-party code at all, and installs
#    into a temporary prefix;
#  - the whole project configures, builds and runs some of its tests where
#    Debian's GoogleTest sources and nlohmann-json headers are hidden, on CMake
#    packages found through CMAKE_PREFIX_PATH alone;
#  - without either, the configure stops with a message that says what to do;
#  - the consumer project (consumer/) builds with add_subdirectory, with
#    FetchContent from this checkout's repository and with find_package against
#    the install, and a plain compiler with pkg-config; each program runs;
#  - the library built as a shared library (BUILD_SHARED_LIBS) installs
#    libkeyboard.so with its soname and exported functions, and the consumer
#    built against that install links it and runs;
#  - a user's own shared object (plugin/) takes the static library in, and a
#    program that links that shared object runs.
# A run either listens or stops at the first call that needs a keyboard with
# the library's error (this host has no input devices); a crash or any other
# exit fails.
#
#   bash tests/package/run.sh [WORK_DIR]     (default: build/package)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$here/../.." && pwd)
work=${1:-$root_dir/build/package}
jobs=${KEYBOARD_JOBS:-4}
exec </dev/null

rm -rf "$work"
mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
prefix="$work/prefix"
hidden="$work/not-here"   # never created: stands for a missing Debian path
passed=0
failed=0

# check NAME COMMAND...: runs the command with its output in logs/NAME.log.
check() {
  local name=$1; shift
  local log="$work/logs/$name.log"
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1)); echo "ok    $name"
  else
    failed=$((failed + 1)); echo "FAIL  $name (log: $log)"; tail -n 25 "$log" | sed 's/^/      /'
  fi
}

configure() { cmake -G Ninja -Wno-dev "$@"; }
build() { cmake --build "$1" --parallel "$jobs" "${@:2}"; }

# Configure output must name where a dependency came from.
expect_line() {
  local text=$1; shift
  local out
  out=$("$@" 2>&1); local status=$?
  printf '%s\n' "$out"
  [[ $status -eq 0 ]] || return 1
  grep -qF -- "$text" <<<"$out" || { echo "expected in the output: $text"; return 1; }
}

# Configure must fail, saying what to do.
expect_failure() {
  local text=$1; shift
  local out
  out=$("$@" 2>&1) && { printf '%s\n' "$out"; echo "the configure succeeded"; return 1; }
  printf '%s\n' "$out"
  grep -qF -- "$text" <<<"$(tr -s ' \n' ' ' <<<"$out")" || { echo "expected in the output: $text"; return 1; }
}

# A program built by a consumer: it listened, or it printed the library's
# error and exited 2.
run_consumer() {
  local out status
  out=$("$1" 2>&1); status=$?
  printf '%s\n' "$out"
  if [[ $status -eq 0 ]] && grep -q '^hooked space and ctrl+shift+k$' <<<"$out"; then return 0; fi
  if [[ $status -eq 2 ]] && grep -q '^keyboard error: [A-Za-z]*Error: ' <<<"$out"; then return 0; fi
  echo "unexpected end: exit status $status"
  return 1
}

# A consumer that takes the library in from source gets the library alone:
# no tests, GoogleTest, benchmarks or tool.
library_only() {
  local extra
  extra=$(ninja -C "$1" -t targets all | grep -E '^(test_|gtest|gmock|bench_|fuzz_|camera_rotation|keyboard_test)' )
  [[ -z $extra ]] || { echo "built besides the library:"; echo "$extra"; return 1; }
}

# --- the library alone, and its install --------------------------------------
no_third_party=(-DKEYBOARD_GTEST_SOURCE_DIR="$hidden/googletest" -DKEYBOARD_NLOHMANN_JSON_INCLUDE_DIR="$hidden/include"
                -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON)
check library-configure configure -S "$root_dir" -B "$work/library" -DCMAKE_BUILD_TYPE=Release \
  -DKEYBOARD_BUILD_TESTS=OFF -DKEYBOARD_BUILD_APP=OFF "${no_third_party[@]}"
check library-build build "$work/library"
check library-install cmake --install "$work/library" --prefix "$prefix"

# --- the project on dependencies found as packages -----------------------------
# A prefix of its own holding the GoogleTest and nlohmann-json packages (copied
# from the system's), and the system's own prefixes left out of the search.
deps="$work/deps"
copy_packages() {
  local gtest_dir json_dir
  gtest_dir=$(dirname "$(find /usr/lib /usr/local/lib -path '*/cmake/GTest/GTestConfig.cmake' -print -quit 2>/dev/null)")
  json_dir=$(dirname "$(find /usr/share /usr/lib /usr/local -path '*/cmake/nlohmann_json/nlohmann_jsonConfig.cmake' -print -quit 2>/dev/null)")
  [[ -f $gtest_dir/GTestConfig.cmake && -f $json_dir/nlohmann_jsonConfig.cmake ]] || { echo "packages not installed"; return 1; }
  # Both packages find their files relative to their own folder: keep the layout.
  local gtest_prefix=${gtest_dir%/lib/*} json_prefix=${json_dir%/share/*}
  json_prefix=${json_prefix%/lib/*}
  local libdir=${gtest_dir#"$gtest_prefix"/}; libdir=${libdir%/cmake/GTest}
  mkdir -p "$deps/$libdir/cmake" "$deps/include" "$deps/${json_dir#"$json_prefix"/}"
  cp -r "$gtest_dir" "$deps/$libdir/cmake/"
  cp "$gtest_prefix/$libdir"/libgtest*.a "$gtest_prefix/$libdir"/libgmock*.a "$deps/$libdir/"
  cp -r "$gtest_prefix/include/gtest" "$gtest_prefix/include/gmock" "$json_prefix/include/nlohmann" "$deps/include/"
  cp -r "$json_dir/." "$deps/${json_dir#"$json_prefix"/}/"
}
check packages-prefix copy_packages

# Debian's paths hidden for real where a private mount namespace can be had
# (root): empty folders mounted over them for the configure, the build and the
# tests. Elsewhere the fallback variables point at a folder that does not exist.
without_debian_paths() {
  mkdir -p "$work/empty"
  EMPTY_DIR="$work/empty" unshare -m --propagation private -- bash -c '
    for d in /usr/src/googletest /usr/include/nlohmann; do
      [[ ! -e $d ]] || mount --bind "$EMPTY_DIR" "$d" || exit 90
    done
    [[ ! -e /usr/src/googletest/CMakeLists.txt && ! -e /usr/include/nlohmann/json.hpp ]] || exit 91
    exec "$@"' hide "$@"
}
if [[ $(id -u) -eq 0 ]] && without_debian_paths true 2>/dev/null; then
  hide=(without_debian_paths)
  from_packages=()
  echo "      (/usr/src/googletest and /usr/include/nlohmann hidden by empty mounts)"
else
  hide=()
  from_packages=(-DKEYBOARD_GTEST_SOURCE_DIR="$hidden/googletest" -DKEYBOARD_NLOHMANN_JSON_INCLUDE_DIR="$hidden/include")
  echo "      (no mount namespace: the fallback variables point at $hidden)"
fi
from_packages+=(-DCMAKE_PREFIX_PATH="$deps" -DCMAKE_IGNORE_PREFIX_PATH="/usr;/usr/local")
check packages-configure expect_line "nlohmann-json: package $deps/" \
  expect_line "GoogleTest: package $deps/" \
  "${hide[@]}" cmake -G Ninja -Wno-dev -S "$root_dir" -B "$work/packages" "${from_packages[@]}"
# One library test and one tool test (JSON) built and run on those packages.
check packages-build "${hide[@]}" cmake --build "$work/packages" --parallel "$jobs" \
  --target test_keyboard_event test_app_workers
check packages-test "${hide[@]}" ctest --test-dir "$work/packages" -R '^(KeyboardEvent|Config)' \
  --no-tests=error -j4 --output-on-failure

# --- no dependency anywhere: a message, not a puzzle ----------------------------
check no-gtest-message expect_failure "GoogleTest is needed for the tests and was not found" \
  configure -S "$root_dir" -B "$work/no-gtest" "${no_third_party[@]}"
check no-json-message expect_failure "nlohmann-json is needed for the camera rotation tool and was not found" \
  configure -S "$root_dir" -B "$work/no-json" -DKEYBOARD_BUILD_TESTS=OFF "${no_third_party[@]}"

# --- the consumer, three ways ----------------------------------------------------
consumer="$here/consumer"
check subdirectory-configure configure -S "$consumer" -B "$work/subdirectory" \
  -DKEYBOARD_FROM=subdirectory -DKEYBOARD_SOURCE_DIR="$root_dir"
check subdirectory-library-only library_only "$work/subdirectory"
check subdirectory-build build "$work/subdirectory"
check subdirectory-run run_consumer "$work/subdirectory/consumer"

# FetchContent clones the repository; a checkout with changes not yet committed
# is taken as it stands in the work tree (a commit object that no branch holds).
git_tag() {
  local snapshot
  snapshot=$(git -C "$root_dir" -c user.name=package-check -c user.email=package-check@localhost stash create 2>/dev/null)
  [[ -n $snapshot ]] && echo "$snapshot" || git -C "$root_dir" rev-parse HEAD
}
if tag=$(git_tag) && [[ -n $tag ]]; then
  check fetch-configure configure -S "$consumer" -B "$work/fetch" \
    -DKEYBOARD_FROM=fetch -DKEYBOARD_GIT_REPOSITORY="$root_dir" -DKEYBOARD_GIT_TAG="$tag"
  check fetch-library-only library_only "$work/fetch"
  check fetch-build build "$work/fetch"
  check fetch-run run_consumer "$work/fetch/consumer"
else
  failed=$((failed + 1)); echo "FAIL  fetch: $root_dir is not a git checkout"
fi

check package-configure configure -S "$consumer" -B "$work/package" -DKEYBOARD_FROM=package -DCMAKE_PREFIX_PATH="$prefix"
check package-build build "$work/package"
check package-run run_consumer "$work/package/consumer"

# pkg-config, with the compiler alone; a C++17 compile is refused with a
# message that names the standard the library needs.
pc_compile() {
  local flags
  flags=$(PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name keyboard.pc -print -quit)")" pkg-config --cflags --libs keyboard) || return 1
  echo "pkg-config: $flags"
  # shellcheck disable=SC2086  # the flags are words
  "${CXX:-c++}" "$@" "$consumer/main.cpp" -o "$work/pkg-config-consumer" $flags
}
check pkg-config-build pc_compile -std=c++20
check pkg-config-run run_consumer "$work/pkg-config-consumer"
cxx17_refused() {
  local out
  out=$(pc_compile -std=c++17 2>&1) && { echo "compiled as C++17"; return 1; }
  printf '%s\n' "$out"
  grep -q 'The keyboard library needs C++20' <<<"$out"
}
check cxx17-message cxx17_refused

# --- the shared library -----------------------------------------------------------
shared_prefix="$work/shared-prefix"
check shared-configure configure -S "$root_dir" -B "$work/shared" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DKEYBOARD_BUILD_TESTS=OFF -DKEYBOARD_BUILD_APP=OFF "${no_third_party[@]}"
check shared-build build "$work/shared"
check shared-install cmake --install "$work/shared" --prefix "$shared_prefix"
shared_installed() {
  local library soname
  library=$(find "$shared_prefix" -name 'libkeyboard.so' -print -quit)
  [[ -n $library ]] || { echo "no libkeyboard.so in $shared_prefix"; return 1; }
  [[ -z $(find "$shared_prefix" -name 'libkeyboard.a' -print -quit) ]] || { echo "a static library was installed too"; return 1; }
  readelf -h "$library" | grep -q 'Type: *DYN' || { echo "$library is no shared object"; return 1; }
  soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  echo "soname: $soname"
  [[ $soname == libkeyboard.so.* && -e $(dirname "$library")/$soname ]] || { echo "no versioned soname"; return 1; }
  # The functions a user calls are exported.
  local exported symbol
  exported=$(nm -DC --defined-only "$library")
  for symbol in 'keyboard::add_hotkey(' 'keyboard::on_press_key(' 'keyboard::send(' 'typeinfo for keyboard::Error'; do
    grep -qF -- "$symbol" <<<"$exported" || { echo "not exported: $symbol"; return 1; }
  done
}
check shared-installed shared_installed
check shared-package-configure configure -S "$consumer" -B "$work/shared-package" -DKEYBOARD_FROM=package \
  -DCMAKE_PREFIX_PATH="$shared_prefix"
check shared-package-build build "$work/shared-package"
links_shared() {
  readelf -d "$1" | grep -E 'NEEDED.*\[libkeyboard\.so' || { echo "$1 does not link libkeyboard.so"; return 1; }
}
check shared-package-links links_shared "$work/shared-package/consumer"
check shared-package-run run_consumer "$work/shared-package/consumer"

# --- the static library inside a user's shared object ----------------------------
check plugin-configure configure -S "$here/plugin" -B "$work/plugin" -DCMAKE_PREFIX_PATH="$prefix"
check plugin-build build "$work/plugin"
check plugin-run run_consumer "$work/plugin/host"

echo "package: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
