#!/usr/bin/env bash
# Lets this linux-x64 machine run linux-arm64 programs, child processes
# included: the kernel hands arm64 ELF files to Debian's qemu-aarch64
# (qemu-user, with the wrapper of qemu-user-binfmt), which finds the arm64
# C library of libc6-arm64-cross through /etc/qemu-binfmt/aarch64.  Needs
# root; idempotent.  The test scripts run the arm64 Node.js so.
#   bash scripts/ci/arm64-emulation.sh
set -euo pipefail
BINFMT=/proc/sys/fs/binfmt_misc
INTERPRETER=/usr/libexec/qemu-binfmt/aarch64-binfmt-P
SYSROOT=/usr/aarch64-linux-gnu

[ -x "$INTERPRETER" ] || { echo "no $INTERPRETER (apt-get install qemu-user qemu-user-binfmt)" >&2; exit 1; }
[ -f "$SYSROOT/lib/libc.so.6" ] || { echo "no $SYSROOT/lib/libc.so.6 (apt-get install libc6-arm64-cross)" >&2; exit 1; }
mountpoint -q "$BINFMT" || mount -t binfmt_misc binfmt_misc "$BINFMT"
if [ ! -e "$BINFMT/qemu-aarch64" ]; then
  # The ELF header of a 64-bit little-endian aarch64 executable or shared
  # object (e_machine 0xb7), as Debian's qemu-user-binfmt describes it; P
  # keeps argv[0] as the program gave it.
  magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":qemu-aarch64:M:0:$magic:$mask:$INTERPRETER:P" >"$BINFMT/register"
fi
[ "$(head -1 "$BINFMT/qemu-aarch64")" = enabled ] || echo 1 >"$BINFMT/qemu-aarch64"
mkdir -p /etc/qemu-binfmt
ln -sfn "$SYSROOT" /etc/qemu-binfmt/aarch64
echo "arm64 emulation: $(sed -n 's/^interpreter //p' "$BINFMT/qemu-aarch64"), libraries from $SYSROOT"
