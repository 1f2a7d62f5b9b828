# A client granted the tunnel on a host where the TUN device cannot be
# opened says why after "Can't open tun device, use normal mode", and "show
# status" keeps telling that the tunnel is down and why. The client's
# private mount namespace hides /dev/net/tun; the rest is the private
# network of the overlay tests with the stand-in servers.
source "$(dirname "$0")/ovly_netns.bash"

[ -d /dev/net ] || { echo "skipped: no /dev/net here" >&2; exit 77; }
ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
ovly_peer_start

# As ovly_console_start, with an empty /dev/net in the client's namespace.
D=$SCRATCH/c1
mkfifo "$SCRATCH/c1.in"
(cd "$D/launch" && exec ip netns exec "$(_ovly_ns c1)" unshare --mount --propagation private -- \
    sh -c 'mount --bind "$0" /etc/hosts && mount -t tmpfs none /dev/net && exec "$@"' "$D/hosts" "$D/bin/ovlyc" -c) \
    <"$SCRATCH/c1.in" >"$D/out" 2>&1 &
OVLY_PIDS+=($!)
OVLY_PID_c1=$!
exec {fd}>"$SCRATCH/c1.in"
OVLY_CON_c1=$fd

why=$(python3 -c 'import os, errno; print(os.strerror(errno.ENOENT))')
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_console_wait c1 "show status" " tunnel: down: /dev/net/tun: $why"
tr -d '\r' <"$D/out" | grep -a -A1 "Can't open tun device, use normal mode$" | grep -qxF " /dev/net/tun: $why." ||
    fail "the refusal has no reason: $(grep -a "tun device" "$D/out")"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
