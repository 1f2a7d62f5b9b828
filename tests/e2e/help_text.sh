# "?" gives every word it lists a one-line help: the first words of each
# view, what may follow "show" there, and the options a command takes after
# its fixed words, each with its own help.
source "$(dirname "$0")/common.bash"

# what is typed before the line | the line that ends in "?"
CASES=(
    '|'
    '|show '
    'config-view\n|'
    'config-view\n|show '
    'config-view\nsys-view\n|'
    'config-view\nsys-view\n|show '
    'config-view\novlyc-view\n|'
    'config-view\novlyc-view\n|show '
    'config-view\nlocaluser-view\n|'
    'config-view\nlocaluser-view\n|show '
    'config-view\ntelnetserver-view\n|'
    'config-view\nport-mapping-view\n|'
    'config-view\nport-mapping-view\n|show '
    'config-view\nacl-view\n|'
    'config-view\nacl-view\n|show '
    'config-view\nws-view\n|'
    'config-view\nws-view\n|show '
    'config-view\nusers-view\n|'
    'config-view\nusers-view\n|show '
    'config-view\nwebcenter-view\n|'
    'config-view\nwebcenter-view\n|show '
)
for c in "${CASES[@]}"; do
    IFS='|' read -r before line <<<"$c"
    console "$before$line?\n"
    grep -aq "Failed to reg cmd line" "$SCRATCH/out" && fail "a command with its help was refused: $(cat "$SCRATCH/out")"
    # Help lines: a blank, the word, blanks, the help; " <CR>" has none.
    blank=$(tr -d '\r' <"$SCRATCH/out" | grep -E '^ [^ ]+ *$' | grep -v '^ <CR>$')
    [ -z "$blank" ] || fail "[$before$line?] words without help:$(printf '%s' "$blank" | tr '\n' ' ')"
    tr -d '\r' <"$SCRATCH/out" | grep -qE '^ [^ ]+ +[^ ]' || fail "[$before$line?] lists nothing: $(cat "$SCRATCH/out")"
done

# The options after a command's fixed words, one line each.
console "config-view\novlyc-view\npublic-service tcp ssh1 10.0.0.5:22 ?\n"
expect_has "\r\n %OPTION              options, any of:\r\n   -e, --enable       enable the rule\r\n <CR>\r\n"
console "config-view\novlyc-view\npublic-service web rule site ?\n"
expect_has "\r\n   -d, --description <value> description\r\n   -a, --http-auth <value> http auth username:password, random if password empty\r\n"
expect_has "\r\n   -S, --SSL          Support ssl visit\r\n"
exit 0
