#!/usr/bin/env bash
# Runs a command on Linux as macOS leaves a program: in a mount namespace
# of its own, with /proc an empty read-only tmpfs and /dev a read-only tmpfs
# that holds only null, zero, random, urandom, tty, ptmx, pts and shm (no
# /dev/full, no /dev/fd). With the portable build, whose subreaper is off
# (TROV_SUBREAPER=OFF), that is the path macOS takes. Linux, as root; the
# namespace goes with the command, and nothing of it is seen outside.
# Usage: scripts/macos_like.sh COMMAND [ARG...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: scripts/macos_like.sh COMMAND [ARG...]" >&2
  exit 2
fi
if [ "$1" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "error: scripts/macos_like.sh needs root, for a mount namespace" >&2; exit 1; }
  exec unshare --mount --propagation private bash "$0" --inside "$@"
fi
shift
# The new /dev is made in the new /proc, then moved into place; both are
# made read-only, so that nothing run here writes a file where a device was.
mount -t tmpfs -o size=64k,mode=0755 none /proc
mkdir /proc/dev
mount -t tmpfs -o size=64k,mode=0755 none /proc/dev
for node in null zero random urandom tty ptmx; do
  if [ -e "/dev/$node" ]; then
    : >"/proc/dev/$node"
    mount --bind "/dev/$node" "/proc/dev/$node"
  fi
done
for dir in pts shm; do
  if [ -d "/dev/$dir" ]; then
    mkdir "/proc/dev/$dir"
    mount --rbind "/dev/$dir" "/proc/dev/$dir"
  fi
done
mount -o remount,ro /proc/dev
mount --move /proc/dev /dev
rmdir /proc/dev
mount -o remount,ro /proc
exec "$@"
