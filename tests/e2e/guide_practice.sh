# Follows the practice section of docs/guide.md word for word: its shell
# lines ("$ ...") run as written, with the test's own namespace names for
# "pr-" and the values the guide asks the reader to read off (B_ADDRESS,
# PORT, KEY); its console lines are typed into the daemon whose console the
# text names last (the one started last, or "A's console"). Both log in to
# the stand-in servers started by hand, A pings B, the outside user's curl
# reaches A's TCP rule and A's web rule, the door closes the web rule but not
# the TCP rule, and A's web center serves its page.
# The guide's last line removes everything.
source "$(dirname "$0")/ovly_netns.bash"
root=$(cd "$(dirname "$0")/../.." && pwd)

for _t in curl openssl iptables sysctl; do
    command -v "$_t" >/dev/null || _ovly_skip "no $_t"
done
[ -c /dev/net/tun ] || _ovly_skip "no /dev/net/tun"

# The section, from its heading to the next one.
GUIDE=$SCRATCH/practice.md
sed -n '/^## 7\. Practice on one machine/,/^## [^7]/p' "$root/docs/guide.md" >"$GUIDE"
grep -q '^    \$ ' "$GUIDE" || fail "no practice section with shell lines in docs/guide.md"

# A repository as the guide expects it: the stand-in servers and a built
# program. python3 is the one with the peer's cryptography package.
REPO=$SCRATCH/repo
mkdir -p "$REPO/build/release" "$SCRATCH/path"
for _d in tests scripts apps ovlyc; do ln -s "$root/$_d" "$REPO/$_d"; done
cp "$PROG" "$REPO/build/release/ovlyc"
ln -s "$OVLY_PY" "$SCRATCH/path/python3"
export PATH=$SCRATCH/path:$PATH
cd "$REPO" || fail "cd"

ovly_host_snapshot

# The namespaces the guide makes are this run's, for the harness's cleanup.
own_namespaces() {
    local ns
    for ns in $(ip netns list | sed -n "s/^\\(${OVLY_NS_PREFIX}[a-z]*\\).*/\\1/p"); do
        [[ " ${OVLY_NAMESPACES[*]} " == *" $ns "* ]] || OVLY_NAMESPACES+=("$ns")
    done
}

# console_of NAME: the output file of daemon NAME's console.
declare -A CON_FD CON_PID
current=
console_line() {
    local fd=${CON_FD[$current]}
    OVLY_CON_x=$fd OVLY_PID_x=${CON_PID[$current]} ovly_console x "$1"
}
# since NAME LINE PATTERN: NAME's output from LINE on matching PATTERN.
mark() { echo $(($(wc -l <"$SCRATCH/con.$1") + 1)); }
since() { sed -n "$2,\$p" "$SCRATCH/con.$1" | grep -E -- "$3"; }
ask() {
    local name=$1 cmd=$2 pat=$3 m
    m=$(mark "$name")
    OVLY_CON_x=${CON_FD[$name]} OVLY_PID_x=${CON_PID[$name]} ovly_console x "$cmd"
    sleep 0.3
    since "$name" "$m" "$pat" | tail -n 1
}
online() { [ -n "$(ask "$1" "show status" 'ovly-ip: [1-9]' | sed -n 's/.*ovly-ip: \([0-9.]*\).*/\1/p')" ]; }
B_ADDRESS=
KEY=
PORT=
key_of_www() { KEY=$(ask a "show public-service web rule" 'Name:www,RandName:[a-z0-9]+,' | sed -n 's/.*Name:www,RandName:\([a-z0-9]*\),.*/\1/p'); [ -n "$KEY" ]; }
port_of_web1() { PORT=$(ask a "show public-service tcp" 'Name:web1,.*,PublicService:pn\.ovly\.test:[1-9]' | sed -n 's/.*PublicService:pn\.ovly\.test:\([0-9]*\),.*/\1/p'); [ -n "$PORT" ]; }
# What each curl line of the guide prints: A's web server through the
# node, the door's refusal for the web rule while the door is on (the TCP
# rule is not behind it, as the guide says), or the web center's page.
DOOR=0
curl_answers() {
    local got
    got=$(eval "$1" 2>/dev/null)
    case $1 in
    *:8088/*) grep -qF '<title>ovlyc web center</title>' <<<"$got" ;;
    *"curl --resolve www-"*) if [ "$DOOR" = 1 ]; then [ "$got" = "Door: no access permission" ]; else [ "$got" = "hello from A" ]; fi ;;
    *) [ "$got" = "hello from A" ] ;;
    esac
}
REACHED=()
DOOR_REFUSED=
TCP_PAST_DOOR=

# prompt_of NAME: the prompt NAME's console printed last (prompts follow
# one another on a line, as what is typed is not echoed). prompt_after NAME
# SIZE: the output has grown past SIZE bytes and ends with a prompt.
prompt_of() { tail -c 200 "$SCRATCH/con.$1" | tr '\r' '\n' | tail -n 1 | grep -oE '[a-z][a-z0-9-]*>$'; }
prompt_after() { [ "$(stat -c %s "$SCRATCH/con.$1")" -gt "$2" ] && prompt_of "$1" >/dev/null; }
# leave NAME: "quit" up to user-view, then "quit force", as the guide says.
leave() {
    local size i
    current=$1
    for i in 1 2 3 4 5; do
        [ "$(prompt_of "$1")" = "user-view>" ] && break
        size=$(stat -c %s "$SCRATCH/con.$1")
        console_line quit
        ovly_wait 30 "$1's prompt after quit" prompt_after "$1" "$size"
    done
    console_line "quit force"
    wait "${CON_PID[$1]}" || fail "daemon $1 did not end with 0"
}

_lines=0
while IFS= read -r raw; do
    line=$(printf '%s' "$raw" | sed "s/\\bpr-/${OVLY_NS_PREFIX}/g")
    case $line in
    '    $ '*)
        cmd=${line#    \$ }
        _lines=$((_lines + 1))
        if [[ $cmd == *'./ovlyc -c'* ]]; then
            current=$(printf '%s' "$cmd" | sed -n 's|.*cd practice/\([a-z]*\) .*|\1|p')
            [ -n "$current" ] || fail "which daemon: $cmd"
            mkfifo "$SCRATCH/con.$current.in"
            (eval "$cmd") <"$SCRATCH/con.$current.in" >"$SCRATCH/con.$current" 2>&1 &
            CON_PID[$current]=$!
            OVLY_PIDS+=($!)
            exec {fd}>"$SCRATCH/con.$current.in"
            CON_FD[$current]=$fd
            continue
        fi
        if [[ $cmd == *B_ADDRESS* ]]; then
            ovly_wait 30 "A online" online a
            ovly_wait 30 "B online" online b
            B_ADDRESS=$(ask b "show status" 'ovly-ip: [1-9]' | sed -n 's/.*ovly-ip: \([0-9.]*\).*/\1/p')
            cmd=${cmd//B_ADDRESS/$B_ADDRESS}
        fi
        if [[ $cmd == *PORT* ]]; then
            ovly_wait 20 "web1's public port" port_of_web1
            cmd=${cmd//PORT/$PORT}
        fi
        if [[ $cmd == *KEY* ]]; then
            ovly_wait 20 "www's key" key_of_www
            cmd=${cmd//KEY/$KEY}
        fi
        if [[ $cmd == *'"cmd":"front"'* ]]; then
            # The node knows A once A has logged in to it.
            ovly_wait 30 "the node's web front" eval "$cmd | grep -q '\"ok\": true'"
            continue
        fi
        if [[ $cmd == *' curl '* ]]; then
            ovly_wait 30 "the guide's curl line to answer as it says (door $DOOR): $cmd" curl_answers "$cmd"
            echo "curl: $(eval "$cmd" | head -c 300)"
            REACHED+=("$cmd")
            if [ "$DOOR" = 1 ]; then
                case $cmd in
                *"curl --resolve www-"*) DOOR_REFUSED=1 ;;
                *"curl --resolve pn.ovly.test:"*) TCP_PAST_DOOR=1 ;;
                esac
            fi
            continue
        fi
        if [[ $cmd == 'kill %'* ]]; then
            # The guide leaves both consoles first.
            for c in a b; do leave "$c"; done
        fi
        echo "\$ $cmd"
        eval "$cmd" || fail "the guide's line failed: $cmd"
        own_namespaces
        ;;
    *"A's console"*) current=a ;;
    *"B's console"*) current=b ;;
    *)
        # A console line: a view's prompt (user-view>, ws-gateway-g1>, ...)
        # and what is typed there.
        [[ $line =~ ^\ \ \ \ [a-z][a-z0-9-]*\> ]] || continue
        [ -n "$current" ] || fail "a console line before a console: $line"
        typed=${line#    }
        typed=${typed#*>}
        console_line "$typed"
        case $typed in
        # The curl lines wait for the answer the door's state gives.
        "public-service door-on "*) DOOR=1 ;;
        "no public-service door") DOOR=0 ;;
        esac
        ;;
    esac
done <"$GUIDE"
[ "$_lines" -ge 10 ] || fail "only $_lines shell lines in the practice section"
[ -n "$B_ADDRESS" ] && [ -n "$KEY" ] || fail "the guide's ping or curl line was not reached"
# Each published service from the outside user's namespace, and the web
# center's page.
reached() {
    local r
    for r in "${REACHED[@]}"; do [[ $r == *$1* ]] && return 0; done
    return 1
}
[ -n "$PORT" ] && reached "${OVLY_NS_PREFIX}user curl --resolve pn.ovly.test:$PORT:" ||
    fail "the guide's TCP rule was not reached with curl from the outside user's namespace"
reached "${OVLY_NS_PREFIX}user curl --resolve www-$KEY." || fail "the guide's web rule was not reached from the outside user's namespace"
reached ":8088/" || fail "the guide's web center page was not fetched"
[ "$DOOR_REFUSED" = 1 ] && [ "$TCP_PAST_DOOR" = 1 ] ||
    fail "the guide's door lines were not reached: the web rule behind the door and the TCP rule past it"

# The guide's last line removed its namespaces and files.
ip netns list | grep -q "^${OVLY_NS_PREFIX}" && fail "the guide's namespaces are left"
[ ! -e practice ] || fail "practice/ is left"
OVLY_NAMESPACES=()
ovly_host_check
exit 0
