#!/usr/bin/env bash
# scripts/private_host.sh COMMAND [ARG...]: runs COMMAND where nothing it
# does can reach this machine: in a network namespace of its own (only the
# loopback device, up) and a mount namespace of its own in which /run is an
# empty tmpfs, /etc a copy on it and /var an overlay whose changes live on
# it. /etc/hosts, /etc/systemd/system, the iptables lock, /run/netns and the
# daemon's lock file under /var are thereby private, and all of it goes away
# with the last process of the namespaces. The copy of /etc also keeps what
# others change on the machine meanwhile out of sight, so a check inside
# sees only what ran inside. /tmp and the source tree stay shared, so build
# trees and scratch directories work as before.
#
# Needs root (as ./test.sh does). Where the namespaces are refused it runs
# nothing and exits 77 with the reason on standard error.
set -u
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

if [ "${OVLY_PRIVATE_HOST:-}" != 1 ]; then
    command -v unshare >/dev/null || { echo "skipped: unshare is missing (util-linux)" >&2; exit 77; }
    command -v ip >/dev/null || { echo "skipped: ip is missing (iproute2)" >&2; exit 77; }
    if ! why=$(unshare --net --mount --propagation private true 2>&1); then
        echo "skipped: no private network and mount namespace here: ${why:-unshare refused}" >&2
        exit 77
    fi
    OVLY_PRIVATE_HOST=1 exec unshare --net --mount --propagation private bash "$0" "$@"
fi

die() {
    echo "error: private host: $*" >&2
    exit 1
}

ip link set lo up || die "cannot bring lo up"
mount -t tmpfs -o mode=755 ovly-private-run /run || die "cannot mount a tmpfs on /run"
mkdir -p /run/netns /run/lock /run/.ovly-private || die "cannot populate /run"
chmod 1777 /run/lock
# /etc: a copy (some 4 MB); files mounted over ones of it (a container's
# /etc/hosts) are copied as they read.
mkdir -p /run/.ovly-private/etc && cp -a /etc/. /run/.ovly-private/etc/ &&
    mount --bind /run/.ovly-private/etc /etc || die "cannot make a private /etc"
# /var: too large to copy; an overlay, or a copy where there is none.
area=/run/.ovly-private/var
mkdir -p "$area/upper" "$area/work" || die "cannot make $area"
if ! mount -t overlay ovly-private-var -o "lowerdir=/var,upperdir=$area/upper,workdir=$area/work" /var 2>/dev/null; then
    cp -a /var/. "$area/upper/" && mount --bind "$area/upper" /var || die "cannot make a private /var"
fi
exec "$@"
