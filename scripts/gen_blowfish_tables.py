# Writes the Blowfish initial state (the hexadecimal fraction of pi) as a C++
# header: python3 scripts/gen_blowfish_tables.py sys/blowfish_tables.h
# Hex digits of pi come from Machin's formula in fixed point.
import sys
words = 18 + 4*256
bits = words*32 + 128
one = 1 << bits
def arctan_inv(x):
    total = term = one // x
    x2 = x*x; n = 1; sign = -1
    while term:
        term //= x2
        n += 2
        total += sign * (term // n)
        sign = -sign
    return total
pi = 4*(4*arctan_inv(5) - arctan_inv(239))
frac = pi - 3*one
vals = []
for i in range(words):
    shift = bits - 32*(i+1)
    vals.append((frac >> shift) & 0xffffffff)
assert vals[0] == 0x243f6a88, hex(vals[0])
P = vals[:18]; S = [vals[18+256*k:18+256*(k+1)] for k in range(4)]
assert S[0][0] == 0xd1310ba6, hex(S[0][0])
out = []
out.append("// Blowfish's initial state: the fraction of pi in hexadecimal, first the")
out.append("// 18 P-array words, then the four S-boxes (written by scripts/gen_blowfish_tables.py).")
out.append("#pragma once\n\n#include <cstdint>\n")
def emit(name, arr):
    out.append("constexpr uint32_t %s = {" % name)
    for i in range(0, len(arr), 6):
        out.append("    " + ", ".join("0x%08x" % v for v in arr[i:i+6]) + ",")
    out.append("};")
emit("kBfInitP[18]", P)
out.append("")
out.append("constexpr uint32_t kBfInitS[4][256] = {")
for k in range(4):
    out.append("    {")
    for i in range(0, 256, 6):
        out.append("        " + ", ".join("0x%08x" % v for v in S[k][i:i+6]) + ",")
    out.append("    },")
out.append("};")
open(sys.argv[1], "w").write("\n".join(out) + "\n")
print(hex(P[17]), hex(S[3][255]))
