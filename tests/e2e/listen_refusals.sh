# A listener that cannot be opened says where and why: a web gateway and a
# telnet service on a port another program holds get the system's reason
# after their fixed refusal, and "show gateway" tells that the enabled
# gateway is down and why. In a network namespace of the test's own.
source "$(dirname "$0")/common.bash"

in_own_netns python3

# Another program holds both ports until the test ends.
python3 -c '
import socket, sys, time
held = []
for port in (47123, 47124):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    held.append(s)
time.sleep(600)' &
HOLDER=$!
trap 'kill $HOLDER 2>/dev/null; _e2e_cleanup' EXIT
for i in $(seq 1 1200); do
    [ "$(ss -Htln 'sport = :47123 or sport = :47124' | wc -l)" = 2 ] && break
    sleep 0.05
done
[ "$(ss -Htln 'sport = :47123 or sport = :47124' | wc -l)" = 2 ] || fail "the ports are not held"

why=$(python3 -c 'import os, errno; print(os.strerror(errno.EADDRINUSE))')
console "config-view\nws-view\ngateway g1\nip address 127.0.0.1\nport 47123\nservice enable\nquit\nshow gateway\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_has "ws-gateway-g1> Can not listen port 47123.\r\n 127.0.0.1:47123: $why.\r\nOperation failed.\r\nws-gateway-g1>"
expect_has "ws-view> Name:g1,Enable:1,Start:0,Type:tcp,IP:127.0.0.1,Port:47123,Description:\r\n  down: 127.0.0.1:47123: $why\r\nws-view>"

console "config-view\ntelnetserver-view\nservice 0\nip 127.0.0.1\nport 47124\nserver enable\n"
[ "$RC" = 0 ] || fail "status $RC"
expect_has "telnet-service-0> Can not create server socket.\r\n 127.0.0.1:47124: $why.\r\ntelnet-service-0>"
exit 0
