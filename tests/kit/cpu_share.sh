#!/bin/sh
# Runs a heavy test entry on the processors ctest handed it (one `cpus`
# resource per resource group), so that the engine's usable-processor count,
# and with it every default thread count, follows the entry's declared
# share. Without a resource allocation (ctest run without the test command's
# resource file) the command runs as it is.
cpus=
i=0
while [ "$i" -lt "${CTEST_RESOURCE_GROUP_COUNT:-0}" ]; do
  eval "alloc=\${CTEST_RESOURCE_GROUP_${i}_CPUS:-}"
  id=${alloc#id:}
  id=${id%%,*}
  [ -n "$id" ] && cpus="${cpus:+$cpus,}$id"
  i=$((i + 1))
done
if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; fi
exec "$@"
