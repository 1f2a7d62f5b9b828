# The overlay's static routes and the kernel's table: a host route the
# kernel refuses is reported in one line naming the route and the kernel's
# reason, the route stays configured and "show route" says that the kernel
# lacks it; a route the kernel takes follows a new next hop; "no route" of a
# route the kernel never had says nothing. No line of the ip command itself
# reaches the console or standard error. In a network namespace of the
# test's own.
source "$(dirname "$0")/common.bash"

in_own_netns

# A failed lookup of the built-in server name may print between replies.
replies() {
    console "$@"
    perl -0pi -e 's/Can\x27t resolve server ip[^\r]*\r\n//g' "$SCRATCH/out"
}

HEAD=' ipprefix           nexthop         static \r\n-------------------------------------------------- \r\n'

# The kernel's own words for the refusal, as this system's ip gives them.
why=$(ip route add 10.9.0.0/16 via 203.0.113.9 2>&1) && fail "the kernel took a route through nowhere"
why=${why#Error: }
why=${why#RTNETLINK answers: }
why=${why%.}
replies "config-view\novlyc-view\nroute 10.9.0.0/16 203.0.113.9\nshow route\nno route 10.9.0.0/16\nshow route\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_out "user-view>config-view>ovlyc-view> Route 10.9.0.0/16 via 203.0.113.9 is kept but not in the kernel: $why. It is installed again when the tunnel address is set.\r\novlyc-view>$HEAD 10.9.0.0/16        203.0.113.9     1 \r\n 10.9.0.0/16 is not in the kernel: $why\r\novlyc-view>ovlyc-view>${HEAD}ovlyc-view>"
[ -s "$SCRATCH/err" ] && fail "raw output: $(cat "$SCRATCH/err")"

# With the next hop reachable the kernel takes the route, and a new next
# hop moves it there too.
ip link add d0 type veth peer name d1 || fail "veth pair"
ip addr add 203.0.113.1/24 dev d0 && ip link set d1 up && ip link set d0 up || fail "d0 up"
replies "config-view\novlyc-view\nroute 10.9.0.0/16 203.0.113.9\nroute 10.9.0.0/16 203.0.113.10\nshow route\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_out "user-view>config-view>ovlyc-view>ovlyc-view>ovlyc-view>$HEAD 10.9.0.0/16        203.0.113.10    1 \r\novlyc-view>"
[ -s "$SCRATCH/err" ] && fail "raw output: $(cat "$SCRATCH/err")"
[ "$(ip route show 10.9.0.0/16)" = "10.9.0.0/16 via 203.0.113.10 dev d0 " ] ||
    [ "$(ip route show 10.9.0.0/16)" = "10.9.0.0/16 via 203.0.113.10 dev d0" ] ||
    fail "the kernel holds: $(ip route show 10.9.0.0/16)"
exit 0
