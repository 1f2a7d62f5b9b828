# Sourced by run.sh (and its test): ovly_prepare_run_dir PROGRAM RUN_DIR
# puts the program into the run directory and gives the daemon's work
# directory there what the build does not make: the web pages of the
# overlay and of the web center.
#
# The daemon keeps its work directory (conf_dft/: saved configuration, keys)
# next to its executable and reads config.ini and process.index from where it
# is launched: a run directory of its own holds all of it, and survives
# rebuilds.

# _ovly_install_page SOURCE PAGE: installed once; a page the user has
# edited since stays as it is. The directories above it also hold keys,
# hence private when made here.
_ovly_install_page() {
    local src=$1 page=$2
    [ ! -e "$page" ] || return 0
    (umask 077 && mkdir -p "$(dirname "$page")")
    cp "$src" "$page.new"
    chmod 0644 "$page.new"
    mv -f "$page.new" "$page"
}

ovly_prepare_run_dir() {
    local prog=$1 run_dir=$2 root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    mkdir -p "$run_dir"
    # The copy goes in by rename so a running daemon keeps its file.
    cp "$prog" "$run_dir/.ovlyc.new"
    mv -f "$run_dir/.ovlyc.new" "$run_dir/ovlyc"
    _ovly_install_page "$root/ovlyc/web/index.htm" "$run_dir/conf_dft/plug/ovlyc/web/index.htm"
    _ovly_install_page "$root/apps/webcenter/web/index.htm" "$run_dir/conf_dft/plug/webcenter/web/index.htm"
}
