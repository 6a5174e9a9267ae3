#!/usr/bin/env bash
# Runs a command inside the Debian 13 build root, with the checkout as the
# working folder:  tools/inroot.sh COMMAND [ARGS...]
#
# The command runs in private mount and PID namespaces: every mount made here
# vanishes with the namespace and every process started inside (test
# services included) ends with it, whatever way the command exits.
# On a Debian 13 host that already has the packages, the command runs
# directly, without a root.
#
# Inside, the checkout is /vocarin/src and ../shared (when present)
# /vocarin/shared; a fresh /tmp is mounted. The cache folder beside the roots
# (compiler, npm and shader caches, ctest's cost data, fuzzing corpora; see
# tools/cache.sh) is /vocarin/cache, named by VOCARIN_CACHE: every clone is
# mounted at the same path, so one clone's compile commands are another's. The host's X display socket is
# passed through when DISPLAY is set, so root's own run can open windows.
# The root becomes the namespace's root (pivot_root, not chroot), so a user
# inside can still make a user namespace of its own (bubblewrap), which the
# kernel refuses inside a chroot.
# With VOCARIN_PRIVATE_NET=1 the command also gets a network namespace of its
# own with only loopback: test services (X displays, which also listen on
# abstract sockets) of concurrent runs then never meet.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)

if [ $# -eq 0 ]; then
  echo "usage: tools/inroot.sh COMMAND [ARGS...]" >&2
  exit 2
fi

# Already inside the root, or on a host that is the build environment itself.
if [ "${VOCARIN_IN_ROOT:-}" = 1 ]; then
  cd "$src"
  exec "$@"
fi
if "$here/host-ready.sh"; then
  cd "$src"
  export VOCARIN_IN_ROOT=1
  # Outside a root the checkout keeps its own path, so the compiler cache
  # takes paths relative to it and leaves the working folder out of its hash.
  if cache=$("$here/cache.sh"); then
    export VOCARIN_CACHE=$cache CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
  fi
  exec "$@"
fi

if [ "$(id -u)" != 0 ]; then
  echo "tools/inroot.sh: entering the build root needs root (unshare, mount, chroot)" >&2
  exit 1
fi

root=$("$here/root.sh")
shared=""
# A cache folder that cannot be made or written leaves the run on the
# clone's own folders (build/.ccache and so on): a cache never decides a run.
cache=""
cache=$("$here/cache.sh") || cache=""
[ -d "$src/../shared" ] && shared=$(cd "$src/../shared" && pwd)

# Variables handed into the root; everything else of the host stays out.
pass=(CI DISPLAY XAUTHORITY TERM)
while IFS='=' read -r name _; do
  case "$name" in
    VOCARIN_CACHE) ;;  # a host path means nothing inside; set below
    VOCARIN_*|TRANSCRIBE_*|GGML_*) pass+=("$name") ;;
  esac
done < <(env)
envargs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
         LANG=C.UTF-8 LC_ALL=C.UTF-8 VOCARIN_IN_ROOT=1 VOCARIN_SHARED=/vocarin/shared
         NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
for name in "${pass[@]}"; do
  [ -n "${!name+x}" ] && envargs+=("$name=${!name}")
done
[ -n "$cache" ] && envargs+=(VOCARIN_CACHE=/vocarin/cache)
xauth_file=""
if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
  xauth_file=$XAUTHORITY
  envargs+=(XAUTHORITY=/tmp/.vocarin-xauth)
fi

# The inner script runs as PID 1 of the new PID namespace; when it ends the
# kernel ends every process left inside, and the mounts go with the
# namespace.
ns=(--mount --pid --fork --propagation private)
[ "${VOCARIN_PRIVATE_NET:-}" = 1 ] && ns+=(--net)
exec unshare "${ns[@]}" -- \
  /bin/bash -c '
set -euo pipefail
root=$1 src=$2 shared=$3 xauth=$4 cache=$5; shift 5
if [ "${VOCARIN_PRIVATE_NET:-}" = 1 ]; then ip link set lo up; fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root/vocarin/src" "$root/vocarin/shared" "$root/run/user"
mount --bind "$src" "$root/vocarin/src"
[ -n "$shared" ] && mount --bind "$shared" "$root/vocarin/shared"
if [ -n "$cache" ]; then
  mkdir -p "$root/vocarin/cache"
  mount --bind "$cache" "$root/vocarin/cache"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The host may reach the package registries through certificate
# authorities of its own: the root sees the bundle of the host while it runs.
if [ -f /etc/ssl/certs/ca-certificates.crt ] && [ -f "$root/etc/ssl/certs/ca-certificates.crt" ]; then
  mount --bind /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
fi
if [ -d /tmp/.X11-unix ] && [ -n "${DISPLAY:-}" ]; then
  mkdir -p "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
fi
[ -n "$xauth" ] && cp "$xauth" "$root/tmp/.vocarin-xauth"
# The root, with everything mounted in it, as the namespace'"'"'s "/"; the
# host'"'"'s tree is then detached from it.
mount --rbind "$root" "$root"
pivot_root "$root" "$root/mnt"
cd /
umount -l /mnt
exec /usr/bin/env -i "${@}"
' vocarin-root "$root" "$src" "$shared" "$xauth_file" "$cache" \
  "${envargs[@]}" /bin/bash -c 'cd /vocarin/src && exec "$@"' vocarin-cmd "$@"
