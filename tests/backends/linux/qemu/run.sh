#!/usr/bin/env bash
# The Linux backend on a real kernel: boots Debian's stock kernel under QEMU
# (software emulation, two virtual processors) with a small initramfs holding
# busybox, the evdev and uinput modules, this machine's dumpkeys and a
# statically linked test program (guest_test.cpp) built on the whole library.
# The program uses the library's public operations with uinput keyboards of
# its own as the user's keyboards; its second part runs after the uinput
# module is removed. A second program (guest_layouts.cpp) types through the
# library on the kernel's built-in keymap and on the us, de-latin1,
# fr-latin1 and us-intl.iso15 keymaps of Debian's console-data package,
# which this machine's loadkeys loads in the guest, and reads what the
# console received. Exit status 0 when the guest reports PASS for all of them.
#
#   bash tests/backends/linux/qemu/run.sh [WORK_DIR]     (default: build/qemu)
#
# Needs root for apt-get when qemu-system-x86 or busybox-static is missing.
# The kernel package is fetched once with `apt-get download` into WORK_DIR.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$here/../../../.." && pwd)
work=${1:-$root_dir/build/qemu}
mkdir -p "$work"
work=$(cd "$work" && pwd)
exec </dev/null
start=$SECONDS

say() { printf 'qemu-test: %s\n' "$*"; }

# --- tools -------------------------------------------------------------------
missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
dpkg -s busybox-static >/dev/null 2>&1 || missing+=(busybox-static)
command -v dumpkeys >/dev/null || missing+=(kbd)
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- kernel and modules ------------------------------------------------------
kernel_dir="$work/kernel"
if [[ ! -f "$kernel_dir/ready" ]]; then
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir"
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [[ -z $image ]]; then
    apt-get update -qq
    image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  fi
  say "downloading $image"
  chmod 0777 "$kernel_dir"  # apt's download user writes here
  (cd "$kernel_dir" && apt-get download -qq "$image")
  chmod 0755 "$kernel_dir"
  dpkg -x "$kernel_dir"/*.deb "$kernel_dir/x"
  rm -f "$kernel_dir"/*.deb
  cp "$kernel_dir"/x/boot/vmlinuz-* "$kernel_dir/vmlinuz"
  find "$kernel_dir/x/lib/modules" \( -name evdev.ko -o -name uinput.ko \) -exec cp {} "$kernel_dir/" \;
  [[ -f $kernel_dir/evdev.ko && -f $kernel_dir/uinput.ko ]] || { say "modules not found in $image"; exit 1; }
  rm -rf "$kernel_dir/x"
  touch "$kernel_dir/ready"
fi

# --- console keymaps ---------------------------------------------------------
keymap_dir="$work/keymaps"
if [[ ! -f "$keymap_dir/ready" ]]; then
  rm -rf "$keymap_dir"
  mkdir -p "$keymap_dir"
  say "downloading console-data"
  chmod 0777 "$keymap_dir"
  (cd "$keymap_dir" && apt-get download -qq console-data)
  chmod 0755 "$keymap_dir"
  dpkg -x "$keymap_dir"/console-data_*.deb "$keymap_dir/x"
  rm -f "$keymap_dir"/*.deb
  mv "$keymap_dir/x/usr/share/keymaps/i386" "$keymap_dir/i386"
  rm -rf "$keymap_dir/x"
  # The guest has no gzip for loadkeys to call.
  find "$keymap_dir/i386" -name '*.gz' -exec gunzip -f {} +
  touch "$keymap_dir/ready"
fi

# --- the test program --------------------------------------------------------
src="$root_dir/keyboard/src"
say "building the static test program"
objects="$work/objects"
rm -rf "$objects"
mkdir -p "$objects"
# The core, the hotkey engine and the Linux backend; each object named after
# its path, since the folders hold files of the same name.
sources=("$here/guest_test.cpp" "$src"/core/*.cpp "$src"/hotkeys/*.cpp "$src"/backends/linux/*.cpp)
printf '%s\n' "${sources[@]}" | xargs -P "${KEYBOARD_JOBS:-4}" -I{} sh -c \
  'g++ -std=c++20 -O1 -pthread -DKEYBOARD_HAVE_LINUX_BACKEND -I"$1/keyboard/include" -I"$2" -c "$3" -o "$4/$(echo "${3#"$1"/}" | tr / _ | sed "s/\.cpp\$//").o"' \
  _ "$root_dir" "$src" {} "$objects"
g++ -static -pthread "$objects"/*.o -o "$work/guest_test"
g++ -std=c++20 -O1 -pthread -I"$root_dir/keyboard/include" -c "$here/guest_layouts.cpp" -o "$work/guest_layouts.o"
g++ -static -pthread "$work/guest_layouts.o" $(ls "$objects"/*.o | grep -v '/tests_backends_linux_qemu_guest_test\.o$') \
  -o "$work/guest_layouts"

# --- initramfs ---------------------------------------------------------------
rootfs="$work/rootfs"
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,lib,data,proc,sys,dev}
cp /bin/busybox "$rootfs/bin/busybox"
cp "$kernel_dir/evdev.ko" "$kernel_dir/uinput.ko" "$rootfs/lib/"
cp "$work/guest_test" "$rootfs/guest_test"
cp "$work/guest_layouts" "$rootfs/guest_layouts"
# The real dumpkeys and loadkeys, with the libraries they are linked with.
mkdir -p "$rootfs/usr/bin"
for program in dumpkeys loadkeys; do
  path=$(command -v "$program")
  cp "$path" "$rootfs/usr/bin/$program"
  for lib in $(ldd "$path" | grep -o '/[^ ]*'); do
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
  done
done
mkdir -p "$rootfs/usr/share/keymaps"
cp -r "$keymap_dir/i386" "$rootfs/usr/share/keymaps/"
cat > "$rootfs/init" <<'EOF'
#!/bin/busybox sh
echo "KEYBOARD-QEMU-BOOTED"
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox insmod /lib/evdev.ko
/bin/busybox insmod /lib/uinput.ko
export PATH=/usr/bin:/bin
/guest_test
echo "KEYBOARD-QEMU-EXIT: $?"
# Typing on the built-in keymap, then on each loaded one; then the built-in
# one again, as dumpkeys printed it, for the rest.
/guest_layouts stock
dumpkeys </dev/tty1 >/stock.kmap
for entry in us:qwerty/us de-latin1:qwertz/de-latin1 fr-latin1:azerty/fr-latin1 us-intl:qwerty/us-intl.iso15; do
  loadkeys "/usr/share/keymaps/i386/${entry#*:}.kmap" </dev/tty1 && /guest_layouts "${entry%%:*}"
done
loadkeys /stock.kmap </dev/tty1
# The second part: without uinput, keys go through the PS/2 keyboard's own device.
/bin/busybox rmmod uinput && /guest_test without-uinput
echo "KEYBOARD-QEMU-EXIT-WITHOUT-UINPUT: $?"
/bin/busybox poweroff -f
EOF
chmod +x "$rootfs/init"
(cd "$rootfs" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initrd.gz")

# --- boot --------------------------------------------------------------------
say "booting"
log="$work/guest.log"
boot_start=$SECONDS
# A boot takes seconds; under software emulation it has, rarely, stalled before
# the guest's init ran. A guest that has not reached init within 120 s is
# stopped (status 125) and booted once more; whatever init runs is never retried.
boot() {
  timeout 420 qemu-system-x86_64 -accel tcg,thread=multi -m 512 -smp 2 \
    -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -display none -monitor none -serial stdio -no-reboot >"$log" 2>&1 &
  local pid=$! waited=0
  while kill -0 "$pid" 2>/dev/null && ! grep -q '^KEYBOARD-QEMU-BOOTED' "$log"; do
    if ((waited++ >= 120)); then
      kill "$pid"
      wait "$pid"
      return 125
    fi
    sleep 1
  done
  wait "$pid"
}
status=0
boot || status=$?
if ((status == 125)); then
  say "the guest did not reach its init within 120 s: booting once more"
  status=0
  boot || status=$?
fi
say "guest ran $((SECONDS - boot_start)) s (whole run $((SECONDS - start)) s)"

sed -n '/^ok  \|^FAIL\|KEYBOARD-QEMU/p' "$log"
layouts_pass=1
for layout in stock us de-latin1 fr-latin1 us-intl; do
  grep -q "KEYBOARD-QEMU-LAYOUT $layout: PASS" "$log" || layouts_pass=0
done
if grep -q "KEYBOARD-QEMU-RESULT: PASS" "$log" && grep -q "KEYBOARD-QEMU-RESULT-WITHOUT-UINPUT: PASS" "$log" &&
  ((layouts_pass)); then
  say "PASS"
  exit 0
fi
say "FAIL (qemu status $status); the guest's output is in $log"
tail -n 40 "$log"
exit 1
