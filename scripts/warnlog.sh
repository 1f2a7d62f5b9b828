#!/usr/bin/env bash
# Compiler launcher (CMAKE_<LANG>_COMPILER_LAUNCHER): runs the compiler and
# keeps what it printed beside the object as <object>.warn, so that a later
# incremental build can still list every warning of the whole tree.
obj=
prev=
for a in "$@"; do
    [ "$prev" = "-o" ] && obj=$a
    prev=$a
done
if [ -z "$obj" ]; then
    exec "$@"
fi
log="$obj.warn"
"$@" 2> >(tee "$log" >&2)
rc=$?
wait
[ -s "$log" ] || rm -f "$log"
exit $rc
