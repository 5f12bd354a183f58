#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and
# tests each preset in turn (default: linux asan tsan fuzz windows; fuzz runs
# each libFuzzer target for a few seconds), then the suites that are scripts
# of their own (kernel, package, scripts). Every suite
# runs even when an earlier one fails; the exit status is non-zero if any
# configure, build or test step failed.
#
#   bash scripts/test.sh                 all suites
#   bash scripts/test.sh linux windows   only these presets
#   bash scripts/test.sh package         the library as a package: installs,
#                                        consumer projects, dependencies
#                                        found as CMake packages
#
#   bash scripts/test.sh scripts         the scripts themselves: the linux
#                                        suite twice with a build root
#                                        outside the checkout
#
# KEYBOARD_BUILD_ROOT (default: build) puts the build trees and logs elsewhere,
# e.g. KEYBOARD_BUILD_ROOT=/tmp/kb bash scripts/test.sh linux (a relative
# path is taken from the checkout's top folder); with a root outside the
# checkout nothing is written into the checkout.
# KEYBOARD_JOBS (default: the number of cores, at most 8) is how many
# compiles and tests run at once; a test preset that asks for fewer gets fewer.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
exec </dev/null

presets=("$@")
[[ ${#presets[@]} -eq 0 ]] && presets=(linux asan tsan fuzz windows kernel package scripts)
name=test.sh
source scripts/settings.sh

section() { printf '\n==== %s ====\n' "$*"; }

section "setup"
if ! bash scripts/setup.sh; then
  echo "test.sh: setup failed" >&2
  exit 1
fi

start_all=$SECONDS
overall=0
total_passed=0
total_failed=0
summary=()
failed_logs=()

for p in "${presets[@]}"; do
  dir="$build_root/$p"
  log="$build_root/logs/$p-test.log"
  mkdir -p "$build_root/logs"
  t0=$SECONDS

  if [[ $p == kernel ]]; then
    # The Linux backend on a real kernel with evdev and uinput, under QEMU.
    section "kernel: Linux backend under QEMU"
    if KEYBOARD_JOBS=$jobs bash tests/backends/linux/qemu/run.sh "$build_root/qemu" 2>&1 | tee "$log"; [[ ${PIPESTATUS[0]} -eq 0 ]]; then
      checks=$(grep -c '^ok  ' "$log")
      total_passed=$((total_passed + 1))
      summary+=("kernel: ok: $checks checks in the guest passed ($((SECONDS - t0)) s)")
    else
      total_failed=$((total_failed + 1))
      overall=1
      failed_logs+=("kernel:$log")
      summary+=("kernel: FAILED ($((SECONDS - t0)) s); guest output in $build_root/qemu/guest.log")
    fi
    continue
  fi

  if [[ $p == package || $p == scripts ]]; then
    # package: the library taken in by a user's project three ways, its
    # install, the shared library, and a configure where Debian's source paths
    # of the dependencies do not exist. scripts: this script run with a build
    # root elsewhere.
    if [[ $p == package ]]; then
      section "package: the library as a C++ package"
      suite=tests/package/run.sh
    else
      section "scripts: the test command with a build root outside the checkout"
      suite=tests/scripts/run.sh
    fi
    if KEYBOARD_JOBS=$jobs bash "$suite" "$build_root/$p" 2>&1 | tee "$log"; [[ ${PIPESTATUS[0]} -eq 0 ]]; then
      checks=$(grep -c '^ok  ' "$log")
      total_passed=$((total_passed + checks))
      summary+=("$p: ok: $checks checks passed ($((SECONDS - t0)) s)")
    else
      checks=$(grep -c '^FAIL  ' "$log")
      total_failed=$((total_failed + checks))
      total_passed=$((total_passed + $(grep -c '^ok  ' "$log")))
      overall=1
      failed_logs+=("$p:$log")
      summary+=("$p: FAILED: $checks checks failed ($((SECONDS - t0)) s); logs in $build_root/$p/logs")
    fi
    continue
  fi

  section "$p: configure"
  if ! cmake --preset "$p" -B "$dir"; then
    summary+=("$p: configure FAILED")
    overall=1; continue
  fi

  section "$p: build ($jobs jobs)"
  if ! cmake --build "$dir" --parallel "$jobs"; then
    summary+=("$p: build FAILED ($((SECONDS - t0)) s)")
    overall=1; continue
  fi

  section "$p: test"
  # ctest runs on the tree just built, with what the preset sets: `ctest
  # --preset` would take the preset's own binaryDir instead (build/<preset>
  # in the checkout) and write its Testing/ folder there.
  test_env=()
  test_jobs=$jobs
  while read -r what value; do
    case $what in
      env) test_env+=("$value") ;;
      jobs) (( value < test_jobs )) && test_jobs=$value ;;
    esac
  done < <(cmake -DPRESET="$p" -P cmake/preset_settings.cmake 2>&1)
  ctest_cmd=(env "${test_env[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error
             --timeout 300 --parallel "$test_jobs")
  if [[ $p == windows* ]]; then
    # One fresh Wine prefix with a persistent wineserver for the whole suite.
    ctest_cmd=(bash scripts/wine-env.sh "${ctest_cmd[@]}")
  fi
  "${ctest_cmd[@]}" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}

  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  ttime=$(grep -E '^Total Test time' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    read -r failed all < <(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/' <<<"$line")
    total_failed=$((total_failed + failed))
    total_passed=$((total_passed + all - failed))
  else
    line="no test summary (ctest exit $status)"
  fi
  if [[ $status -ne 0 ]]; then
    overall=1
    failed_logs+=("$p:$log")
    summary+=("$p: FAILED: $line; $ttime ($((SECONDS - t0)) s)")
  else
    summary+=("$p: ok: $line; $ttime ($((SECONDS - t0)) s)")
  fi
done

# What failed, repeated next to the summary: a CI log is often read from its
# end, and a suite's own output can be thousands of lines above it.
if (( ${#failed_logs[@]} > 0 )); then
  section "what failed"
  for entry in "${failed_logs[@]}"; do
    echo "-- ${entry%%:*} (whole log: ${entry#*:})"
    grep -E -A14 '^FAIL|CMake Error|^The following tests FAILED|\*\*\*(Failed|Timeout|Exception)|^\[  FAILED  \]|Failure$' \
      "${entry#*:}" | head -n 80
  done
fi

section "summary ($((SECONDS - start_all)) s)"
printf '%s\n' "${summary[@]}"
echo "tests: $total_passed passed, $total_failed failed"
exit "$overall"
