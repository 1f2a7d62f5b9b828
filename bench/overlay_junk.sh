#!/usr/bin/env bash
# What an outsider's junk costs the overlay daemon, by hand (not CI). The
# release daemon logs in to the test peer in a namespace; then, for 10 s
# each, an outsider's namespace sends it nothing (idle, the reference) and
# each kind of forged datagram as fast as a raw socket takes them
# (tests/e2e/ovly_forge.py): random junk, type-0 data claiming a peer,
# detect replies, detect requests from invented peers, and server replies
# from the wrong port. Then a member that logged in (it holds the network's
# key; tests/e2e/ovly_member.py) sends sealed datagrams: one datagram
# replayed unchanged, 24 and 1,000 distinct ones re-sent in turn as someone
# who recorded them on the path would (replay cycling, m-replay-24 and
# m-replay-1000: the salt filter's pooled sets), 2,000
# claims of new overlay addresses from one socket
# and from 500, claims of 4,096 addresses from 1,024 sockets (four each)
# freshly sealed round and round for the whole run (m-claims-churn, four
# sending processes), and packets with other members' and networks' inner
# sources. Prints per kind the datagrams sent, the daemon's CPU time and
# RSS after the run, and CPU and RSS beside idle's.
#   sudo bench/overlay_junk.sh [ovlyc binary]   (default: build/bench/ovlyc)
source "$(dirname "$0")/overlay_netns.bash"
SECS=10

ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add evil 198.51.100.66
ovly_client_dir c1
ovly_peer_start
ovly_login c1 198.51.100.11
T1=$(ovly_tunnel_of 198.51.100.11)
EP=$OVLY_EP
PID=$OVLY_PID_c1
[ -r "/proc/$PID/stat" ] || { echo "no daemon process" >&2; exit 1; }
TICKS=$(getconf CLK_TCK)

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$PID/status"; }

# The member's floods: ovly_member.py arguments per kind. The claims runs
# send their 2,000 datagrams as fast as they go and then wait out the rest
# of the SECS seconds, so that every run's CPU covers the same wall time.
declare -A MEMBER=(
    [m-replay]="--duration $SECS replay --claim 203.0.113.99"
    [m-replay-24]="--duration $SECS replay --claim 203.0.113.98 --set 24"
    [m-replay-1000]="--duration $SECS replay --claim 203.0.113.97 --set 1000"
    [m-claims-1]="claims --count 2000 --ports 1 --first 10.200.0.1"
    [m-claims-500]="claims --count 2000 --ports 500 --first 10.201.0.1"
    [m-claims-churn]="--duration $SECS --workers 4 claims --count 4096 --ports 1024 --base-port 20000 --first 10.205.0.1"
    [m-spoofed]="--duration $SECS sources --claim 203.0.113.99 --sources 203.0.113.3,192.0.2.7"
)

member() {
    local kind=$1 start=$SECONDS
    # shellcheck disable=SC2086
    ovly_in evil "$OVLY_PY" "$root/tests/e2e/ovly_member.py" --client-ini "$OVLY_INI" --server "$OVLY_REG_IP" \
        --bind 198.51.100.66:16999 --to "$EP" --target "$T1" --out "$SCRATCH/$kind.json" ${MEMBER[$kind]}
    [ $((SECONDS - start)) -lt $SECS ] && sleep $((SECS - (SECONDS - start)))
}

# run KIND: SECS seconds of KIND (idle: nothing); prints "sent cpu_ms rss_kb".
run() {
    local kind=$1 t0 t1 sent=0
    t0=$(cpu_ticks)
    if [ -n "${MEMBER[$kind]:-}" ]; then
        member "$kind"
        sent=$("$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["sent"])' "$SCRATCH/$kind.json")
    elif [ "$kind" = idle ]; then
        # The reference: the same wall time with nothing arriving.
        ovly_in evil "$OVLY_PY" -c "import time; time.sleep($SECS)"
    else
        local src=198.51.100.66:7777
        # Server replies claim the server's address (the raw socket writes
        # any source) from another port.
        [ "$kind" = text ] && src=198.51.100.1:16099
        ovly_in evil "$OVLY_PY" "$root/tests/e2e/ovly_forge.py" --to "$EP" --src "$src" --kind "$kind" \
            --claim 203.0.113.200 --target "$T1" --duration $SECS --out "$SCRATCH/$kind.json"
        sent=$("$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["sent"])' "$SCRATCH/$kind.json")
    fi
    t1=$(cpu_ticks)
    echo "$sent $(((t1 - t0) * 1000 / TICKS)) $(rss_kb)"
}

printf '%-15s %10s %9s %9s %10s %9s\n' kind sent cpu_ms rss_kb cpu/idle rss/idle
read -r _ idle_cpu idle_rss < <(run idle)
printf '%-15s %10s %9s %9s %10s %9s\n' idle 0 "$idle_cpu" "$idle_rss" 1.00 1.00
for kind in junk data detect-reply detect-req text m-replay m-replay-24 m-replay-1000 m-claims-1 m-claims-500 m-claims-churn m-spoofed; do
    read -r sent cpu rss < <(run $kind)
    printf '%-15s %10s %9s %9s %10s %9s\n' "$kind" "$sent" "$cpu" "$rss" \
        "$(awk -v a="$cpu" -v b="$idle_cpu" 'BEGIN { printf "%.1f", (b > 0 ? a / b : a) }')" \
        "$(awk -v a="$rss" -v b="$idle_rss" 'BEGIN { printf "%.2f", a / b }')"
done
mark=$(($(wc -l <"$SCRATCH/c1/out") + 1))
ovly_console c1 "show status" "show vht"
sleep 1
sed -n "$mark,\$p" "$SCRATCH/c1/out" | grep -E "decrypt-failed|replayed|spoofed-source|vht-refused|vht-evicted|ovly-ip"
echo "peer-table rows: $(sed -n "$mark,\$p" "$SCRATCH/c1/out" | grep -cE '^ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+ +[0-9]')"
echo "stderr bytes of the daemon: $(grep -c 'bad decrypt\|EVP_' "$SCRATCH/c1/out") lines of cipher errors"
ovly_console c1 "quit force"
ovly_cleanup
