#!/usr/bin/env bash
# Works out tests/peer/wire_vectors.json from the wire rules alone, step by
# step in shell arithmetic, with `openssl` for MD5 and AES-256-CBC. It shares
# no code with the stand-in servers (peer.py) or with the daemon, so the file
# it writes can check both of them. Run it only to review or extend the
# vectors: `bash tests/peer/derive_vectors.sh > tests/peer/wire_vectors.json`.
set -euo pipefail
export LC_ALL=C

# ---- byte helpers: a byte string is a bash array of decimal values ----------
hex_to_arr() { # HEX NAME
    local -n _a=$2
    local h=$1 i
    _a=()
    for ((i = 0; i < ${#h}; i += 2)); do _a+=($((16#${h:i:2}))); done
}
arr_to_hex() { # NAME -> hex on stdout
    local -n _a=$1
    local v out=
    for v in "${_a[@]}"; do out+=$(printf '%02x' "$v"); done
    printf '%s' "$out"
}
json_text() { local t=${1//$'\r'/\\r}; printf '%s' "${t//$'\n'/\\n}"; }
str_to_hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

# ---- checksum: one's complement of the sum of the little-endian 16-bit words
# from offset 6 to the header end, bytes 6-7 counted as 0, carries folded twice
# and the result stored least significant byte first at 6-7.
set_checksum() { # NAME L
    local -n _h=$1
    local L=$2 o sum=0
    _h[6]=0 _h[7]=0
    for ((o = 6; o < L; o += 2)); do sum=$((sum + _h[o] + (_h[o + 1] << 8))); done
    sum=$(((sum & 0xffff) + (sum >> 16)))
    sum=$(((sum & 0xffff) + (sum >> 16)))
    sum=$((~sum & 0xffff))
    _h[6]=$((sum & 0xff)) _h[7]=$((sum >> 8))
}

# ---- the two scramble passes over bytes [FROM, TO) of a byte string, salt S
# from bytes 2-5 read least significant byte first, K the 13-byte key.
salt_of() { # NAME -> S
    local -n _d=$1
    echo $((_d[2] | (_d[3] << 8) | (_d[4] << 16) | (_d[5] << 24)))
}
scramble_range() { # NAME FROM TO
    local -n _d=$1
    local from=$2 to=$3 S o r k i
    S=$(salt_of "$1")
    r=0 # backward pass, k counted from FROM
    for ((o = to - 1; o >= from; o--)); do
        k=$((o - from))
        _d[o]=$((_d[o] ^ ((S >> (k % 4)) & 0xff) ^ r))
        r=${_d[o]}
    done
    r=0 # forward pass, K index counted from FROM
    for ((o = from; o < to; o++)); do
        i=$((o - from))
        _d[o]=$((_d[o] ^ r ^ KEY[i % 13]))
        r=${_d[o]}
    done
}

# ---- the block scramble of the public nodes' method 2 over one block --------
block_scramble() { # NAME FROM N S KEYNAME
    local -n _d=$1
    local -n _k=$5
    local from=$2 n=$3 S=$4 p r
    r=0
    for ((p = n - 1; p >= 0; p--)); do
        _d[from + p]=$((_d[from + p] ^ ((S >> (p % 4)) & 0xff) ^ r))
        r=${_d[from + p]}
    done
    r=0
    for ((p = 0; p < n; p++)); do
        _d[from + p]=$((_d[from + p] ^ r ^ _k[p % 32]))
        r=${_d[from + p]}
    done
}

aes_cbc() { # KEYHEX IVHEX PLAINHEX -> cipher hex (PKCS#7)
    printf "$(printf '%s' "$3" | sed 's/../\\x&/g')" | openssl enc -aes-256-cbc -K "$1" -iv "$2" | od -An -tx1 -v | tr -d ' \n'
}
u32be_hex() { printf '%08x' "$1"; }
u32le_hex() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
# Internet checksum (big-endian words) of HEX, as 4 hex digits.
ip_checksum() {
    local h=$1 i sum=0
    for ((i = 0; i < ${#h}; i += 4)); do sum=$((sum + 16#${h:i:4})); done
    sum=$(((sum & 0xffff) + (sum >> 16)))
    sum=$(((sum & 0xffff) + (sum >> 16)))
    printf '%04x' $((~sum & 0xffff))
}
ip_hex() { local IFS=.; set -- $1; printf '%02x%02x%02x%02x' "$1" "$2" "$3" "$4"; }

# Builds the 24-byte header (plus OPTHEX) with checksum 0.
# TYPE BYTE1 SALTHEX TOKEN VID DST SRC [OPTHEX]
header_hex() {
    printf '%02x%02x%s0000%s%s%s%s%s' "$1" "$2" "$3" "$(u32le_hex "$4")" "$(u32be_hex "$5")" \
        "$(ip_hex "$6")" "$(ip_hex "$7")" "${8:-}"
}

# ---- chosen inputs ----------------------------------------------------------
KEYHEX=6b3d91a27c5e08f4b1d3692e57
hex_to_arr "$KEYHEX" KEY
SALT=9a3ce157   # bytes 2-5 on the wire: S = 0x57e13c9a
SALT2=01f0ff80  # S = 0x80fff001 (top bit set)
TOKEN=3735928559  # 0xdeadbeef
VID=1234567
SRC=203.0.113.2
DST=203.0.113.3
OPT=0008$(printf '%04x' 40000)$(ip_hex 198.51.100.7)

emit_header() { # NAME TYPE BYTE1 SALT TOKEN VID DST SRC OPT
    local name=$1 h L plain scr c
    h=$(header_hex "$2" "$3" "$4" "$5" "$6" "$7" "$8" "${9:-}")
    hex_to_arr "$h" H
    L=$(((H[1] & 15) * 4))
    set_checksum H "$L"
    plain=$(arr_to_hex H)
    c=$((H[6] | (H[7] << 8)))
    # Bit 0x20 says the header travels unscrambled.
    (($3 & 0x20)) || scramble_range H 6 "$L"
    scr=$(arr_to_hex H)
    printf '    {"name": "%s", "type": %d, "byte1": %d, "salt": "%s", "token": %d, "vid": %d, "dst": "%s", "src": "%s", "option": "%s",\n' \
        "$name" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "${9:-}"
    printf '     "checksum": %d, "plain": "%s",\n     "scrambled": "%s"}' "$c" "$plain" "$scr"
}

cat <<'EOF'
{
  "_about": [
    "Wire vectors of the overlay link, worked out from the wire rules by tests/peer/derive_vectors.sh (shell arithmetic, openssl for MD5 and AES); see tests/peer/README.md for every field.",
    "Byte strings are lower-case hex in wire order. Addresses are dotted quads; vid, token and checksum are integers.",
    "Header 'plain' is the header as its sender builds it: checksum set, bytes 6.. not yet scrambled. 'scrambled' is what goes on the wire.",
    "A receiver that unscrambles 'scrambled' gets 'plain' back and then sets bit 0x20 of byte 1 (plain byte1 | 0x20)."
  ],
EOF
printf '  "scramble_key": "%s",\n' "$KEYHEX"

# ---- headers ---------------------------------------------------------------
echo '  "headers": ['
emit_header control_type1 1 6 $SALT $TOKEN $VID 0.0.0.0 $SRC; echo ,
emit_header data_type0 0 6 $SALT2 $TOKEN $VID $DST $SRC; echo ,
emit_header type0_with_option 0 8 $SALT $TOKEN $VID $DST $SRC "$OPT"; echo ,
emit_header login_no_vid 3 6 $SALT 0 0 0.0.0.0 0.0.0.0; echo ,
emit_header unscrambled_0x20 1 $((6 | 0x20)) $SALT $TOKEN $VID 0.0.0.0 $SRC; echo ,
# As a relay forwards it: bit 0x10 set in byte 1, which neither the checksum
# nor the scramble covers, so the rest is byte for byte the sender's.
emit_header relayed_type0_0x10 0 $((6 | 0x10)) $SALT2 $TOKEN $VID $DST $SRC
echo
echo '  ],'

# ---- checksums ---------------------------------------------------------------
# Word sums chosen to need the carry fold: all bytes 0xff (sum 9 * 0xffff).
echo '  "checksums": ['
first=1
for h in \
    "$(header_hex 1 6 $SALT $TOKEN $VID 0.0.0.0 $SRC)" \
    000600000000ffffffffffffffffffffffffffffffffffff \
    000600000000000000000000000000000000000000000000 \
    "$(header_hex 0 8 $SALT2 $TOKEN $VID $DST $SRC "$OPT")"; do
    hex_to_arr "$h" H
    L=$(((H[1] & 15) * 4))
    set_checksum H "$L"
    [ $first = 1 ] || echo ,
    first=0
    printf '    {"header": "%s", "checksum": %d, "wire": "%s"}' "$h" $((H[6] | (H[7] << 8))) "$(arr_to_hex H)"
done
echo
echo '  ],'

# ---- text frames -------------------------------------------------------------
# A type-3 frame: header (destination 0) scrambled, then the text and its NUL
# scrambled with the same passes, positions counted from offset 24.
emit_text() { # NAME TEXT SALT TOKEN VID SRC BYTE1
    local name=$1 text=$2 h ph
    h=$(header_hex 3 "${7:-6}" "$3" "$4" "$5" 0.0.0.0 "$6")$(str_to_hex "$text")00
    hex_to_arr "$h" F
    set_checksum F 24
    ph=$(arr_to_hex F)
    scramble_range F 6 24
    if (((F[1] & 0x40) == 0)); then scramble_range F 24 ${#F[@]}; fi
    printf '    {"name": "%s", "text": "%s", "salt": "%s", "token": %d, "vid": %d, "src": "%s", "byte1": %d, "length": %d,\n' \
        "$name" "$(json_text "$text")" "$3" "$4" "$5" "$6" "${7:-6}" ${#F[@]}
    printf '     "plain": "%s",\n     "wire": "%s"}' "$ph" "$(arr_to_hex F)"
}
CRLF=$'\r\n'
echo '  "text_frames": ['
emit_text GetPnReq "GET / HTTP/1.0${CRLF}Proto:GetPnReq${CRLF}${CRLF}" $SALT $TOKEN $VID $SRC; echo ,
emit_text NeighborReq "GET / HTTP/1.0${CRLF}Proto:NeighborReq${CRLF}${CRLF}" $SALT2 $TOKEN $VID $SRC; echo ,
emit_text TunIPReply_plain_payload "GET / HTTP/1.0${CRLF}Proto:TunIPReply${CRLF}ip:3405803778${CRLF}prefix:24${CRLF}${CRLF}" $SALT 0 $VID 0.0.0.0 $((6 | 0x40))
echo
echo '  ],'

# ---- session cipher of type-0 payloads ---------------------------------------
# IV: header bytes 2-5, 12-15, 20-23, 16-19 of the plain header.
SESSION31=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e
SESSION16=c0ffee00112233445566778899aabbcc
echo '  "session_cipher": ['
first=1
for spec in "$SESSION31:$(ip_hex 203.0.113.2)$(ip_hex 203.0.113.3)" "$SESSION16:"; do
    k=${spec%%:*}
    body=${spec#*:}
    key=$k$(printf '%0*d' $((64 - ${#k})) 0)
    h=$(header_hex 0 6 $SALT2 $TOKEN $VID $DST $SRC)
    hex_to_arr "$h" H
    set_checksum H 24
    ph=$(arr_to_hex H)
    iv=${ph:4:8}${ph:24:8}${ph:40:8}${ph:32:8}
    if [ -n "$body" ]; then
        # A 28-byte IPv4 echo request 203.0.113.2 -> 203.0.113.3.
        ip=4500001c123400004001${body}
        ip=${ip:0:20}$(ip_checksum "${ip:0:20}0000$body")$body
        payload=${ip}0800f7fd00010001
    else
        payload=00112233445566778899aabbccddeeff
    fi
    [ $first = 1 ] || echo ,
    first=0
    printf '    {"session_key": "%s", "key": "%s", "header": "%s", "iv": "%s",\n     "payload": "%s",\n     "ciphertext": "%s"}' \
        "$k" "$key" "$ph" "$iv" "$payload" "$(aes_cbc "$key" "$iv" "$payload")"
done
echo
echo '  ],'

# ---- key wrap of VpcReply's encrypt_key --------------------------------------
HPWD=5f4dcc3b5aa765d61d8327deb882cf99
PK=$(printf '%s\0' "$HPWD" | openssl dgst -md5 -r | cut -c1-32)
WRAP=${PK}00000000000000000000000000000000
echo '  "key_wrap": ['
printf '    {"hpwd": "%s", "password_key": "%s", "wrap_key": "%s", "session_key": "%s", "encrypt_key": "%s"},\n' \
    "$HPWD" "$PK" "$WRAP" "$SESSION16" "$(aes_cbc "$WRAP" 00000000000000000000000000000000 "$SESSION16")"
printf '    {"hpwd": "%s", "password_key": "%s", "wrap_key": "%s", "session_key": "%s", "encrypt_key": "%s"}\n' \
    "$HPWD" "$PK" "$WRAP" "$SESSION31" "$(aes_cbc "$WRAP" 00000000000000000000000000000000 "$SESSION31")"
echo '  ],'

# ---- method 1: node key and AES of a type-5 payload --------------------------
NODEKEYHEX=00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0
VIDBYTES=$(u32be_hex $VID)
hex_to_arr "$NODEKEYHEX" NK
hex_to_arr "$VIDBYTES" VB
for ((i = 0; i < 32; i++)); do NK[i]=$((NK[i] ^ VB[i % 4])); done
NODEKEY=$(arr_to_hex NK)
h=$(header_hex 5 6 $SALT $TOKEN $VID 0.0.0.0 $SRC)
hex_to_arr "$h" H
set_checksum H 24
ph=$(arr_to_hex H)
IV1=${ph:4:8}000000000000000000000000
P1=$(str_to_hex "reliable-udp segment bytes")
echo '  "node_cipher": {'
printf '    "Key": "%s", "vid": %d, "node_key": "%s",\n' "$NODEKEYHEX" $VID "$NODEKEY"
printf '    "header": "%s", "iv": "%s",\n    "payload": "%s",\n    "ciphertext": "%s"\n  },\n' \
    "$ph" "$IV1" "$P1" "$(aes_cbc "$NODEKEY" "$IV1" "$P1")"

# ---- method 2: block scramble of a 1500-byte type-6 payload ------------------
# Payload byte i = (i * 7 + 3) mod 256; key = header bytes 12-15 repeated 8
# times; salt S from header bytes 2-5; positions restart in every block.
h=$(header_hex 6 6 $SALT2 $TOKEN $VID 0.0.0.0 $SRC)
hex_to_arr "$h" H
set_checksum H 24
ph=$(arr_to_hex H)
S=$(salt_of H)
BK=()
for ((i = 0; i < 32; i++)); do BK+=(${H[12 + i % 4]}); done
P=()
for ((i = 0; i < 1500; i++)); do P+=($(((i * 7 + 3) & 255))); done
PLAINP=$(arr_to_hex P)
blocks=()
off=0
left=1500
for ((n = 1024; n >= 1; n /= 2)); do
    if ((left >= n)); then
        block_scramble P $off $n "$S" BK
        blocks+=($n)
        off=$((off + n))
        left=$((left - n))
    fi
done
echo '  "block_scramble": {'
printf '    "header": "%s", "salt_value": %d, "key": "%s",\n' "$ph" "$S" "$(arr_to_hex BK)"
printf '    "payload_rule": "byte i = (i * 7 + 3) mod 256", "length": 1500, "blocks": [%s],\n' "$(IFS=,; echo "${blocks[*]}" | sed 's/,/, /g')"
printf '    "payload": "%s",\n    "scrambled": "%s"\n  }\n' "$PLAINP" "$(arr_to_hex P)"
echo '}'
