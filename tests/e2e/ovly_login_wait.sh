# A login the server does not answer says so in "show status": the server
# and how long the first request has waited, or the name that does not
# resolve, beside "login_err_info: Please wait...". In the private network
# of the overlay tests with no server running at the registration address.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1

ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user start
ovly_console_wait c1 "show status" " server: 198.51.100.1:16000, no answer for "
tr -d '\r' <"$SCRATCH/c1/out" | grep -a -A1 '^ login_err_info: Please wait... $' | grep -q '^ server: 198.51.100.1:16000' ||
    fail "the server line does not follow the wait line"
# The wait is counted from the first request, not from each retry.
OUT=$SCRATCH/c1/out
secs() { grep -ao 'no answer for [0-9]* s' "$OUT" | tail -n 1 | grep -o '[0-9]\+'; }
FIRST=$(secs)
later() {
    ovly_console c1 "show status"
    sleep 0.3
    [ "$(secs)" -gt $((FIRST + 1)) ]
}
ovly_wait 20 "the wait to grow past $((FIRST + 1)) s" later

# A server name that does not resolve is named in the status line, and the
# failure is said with the name.
ovly_console c1 "regserver address nosuch.invalid"
ovly_console_wait c1 "show status" " server: nosuch.invalid, cannot resolve nosuch.invalid "
grep -aq "Can't resolve server ip: nosuch.invalid" "$OUT" || fail "the failed lookup is not said with its name"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
