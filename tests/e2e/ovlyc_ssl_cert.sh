# The overlay relay's TLS service on 127.0.0.1:8889 serves the same
# self-signed certificate across restarts: the key file made on the first
# start is read back, never rewritten, and a new one is made only when the
# file is gone.
source "$(dirname "$0")/common.bash"

in_own_netns openssl

P12=$SCRATCH/bin/conf_dft/plug/ovlyc/self_signed_cert.p12

# served_fingerprint: starts the daemon, sets FP to the SHA-256 fingerprint
# of the certificate that 8889 presents, and stops the daemon again. It runs
# in this shell, so that a failure still finds the daemon to kill.
served_fingerprint() {
    (cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>&1) &
    CHILD=$!
    wait_listen 8889
    FP=$(timeout 20 openssl s_client -connect 127.0.0.1:8889 </dev/null 2>/dev/null |
        openssl x509 -noout -fingerprint -sha256 2>/dev/null)
    wait_signal_caught "$CHILD" TERM || fail "TERM not handled"
    kill -s TERM "$CHILD"
    wait_exit "$CHILD"
    CHILD=
    [ "$RC" = 0 ] || fail "daemon ended with $RC: $(cat "$SCRATCH/daemon.out")"
    [ -n "$FP" ] || fail "no certificate on 8889: $(cat "$SCRATCH/daemon.out")"
}

served_fingerprint
first=$FP
[ -f "$P12" ] || fail "no $P12"
[ "$(stat -c %a "$P12")" = 600 ] || fail "p12 mode $(stat -c %a "$P12")"
cp -p "$P12" "$SCRATCH/p12.first"

served_fingerprint
second=$FP
[ "$first" = "$second" ] || fail "a restart serves another certificate: $first / $second"
cmp -s "$P12" "$SCRATCH/p12.first" || fail "a restart rewrote $P12"
[ "$(stat -c %Y "$P12")" = "$(stat -c %Y "$SCRATCH/p12.first")" ] || fail "a restart touched $P12"

rm -f "$P12"
served_fingerprint
third=$FP
[ -f "$P12" ] || fail "no new $P12 after it was removed"
[ "$third" != "$first" ] || fail "the removed certificate came back"
echo ok
