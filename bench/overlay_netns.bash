# Sourced at the top of the benchmarks that run the daemon in the
# end-to-end tests' namespaces: takes the program from the command line
# (overlay_common.bash), then the namespace helpers, which read it as their
# first argument. Errors are the benchmark's to count from here on.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/overlay_common.bash"
overlay_program "${1:-}"

set -- "$prog"
source "$root/tests/e2e/ovly_netns.bash"
set +e
