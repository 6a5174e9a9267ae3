#!/usr/bin/env bash
# Exits 0 when this host is itself a Debian 13 system with every package of
# the build root installed, so commands can run without entering a root.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case "$(cat /etc/debian_version 2>/dev/null)" in 13*|trixie*) ;; *) exit 1 ;; esac
pkgs=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages.txt" | grep -v '^$')
# shellcheck disable=SC2086
missing=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $pkgs 2>/dev/null | grep -vc '^ii ')
[ "$(dpkg-query -W $pkgs 2>/dev/null | wc -l)" = "$(echo "$pkgs" | wc -l)" ] && [ "$missing" = 0 ]
