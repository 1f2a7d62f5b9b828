# Sourced by run.sh (and its test): ovly_prepare_run_dir PROGRAM RUN_DIR
# puts the program into the run directory and gives the daemon's work
# directory there what the build does not make: the overlay's web page.
#
# The daemon keeps its work directory (conf_dft/: saved configuration, keys)
# next to its executable and reads config.ini and process.index from where it
# is launched: a run directory of its own holds all of it, and survives
# rebuilds.
ovly_prepare_run_dir() {
    local prog=$1 run_dir=$2
    local src page
    src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/ovlyc/web/index.htm
    page=$run_dir/conf_dft/plug/ovlyc/web/index.htm
    mkdir -p "$run_dir"
    # The copy goes in by rename so a running daemon keeps its file.
    cp "$prog" "$run_dir/.ovlyc.new"
    mv -f "$run_dir/.ovlyc.new" "$run_dir/ovlyc"
    # Installed once: a page the user has edited since stays as it is. The
    # directories above it also hold keys, hence private when made here.
    if [ ! -e "$page" ]; then
        (umask 077 && mkdir -p "$(dirname "$page")")
        cp "$src" "$page.new"
        chmod 0644 "$page.new"
        mv -f "$page.new" "$page"
    fi
}
