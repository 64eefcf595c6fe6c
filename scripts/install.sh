#!/usr/bin/env bash
# Builds deploy and installs it, with the freshly built deploy itself, under
# PREFIX (default: $HOME/.local): bin/deploy, stripped (deploy -s), with mode
# 0755; the manual page share/man/man1/deploy.1.gz, the info manual
# share/info/fieldkit.info.gz (when makeinfo is there to build it) and the bash
# completion share/bash-completion/completions/deploy with mode 0644.
#
# BUILD_DIR (default: build in the source tree) may lie anywhere, so that a
# read-only or shared checkout works.  The tree is configured without the
# tests.  JOBS sets the number of parallel compile jobs.
#
# It ends with the list of installed files and, when the shell would not find
# them yet, the one line to add to the shell's start-up file.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

prefix=${PREFIX:-$HOME/.local}
build=${BUILD_DIR:-$source_dir/build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# The default build directory lies in the source tree, which may be read-only.
build_dir_writable() {
    if [ -e "$build" ]; then [ -w "$build" ]; else [ -w "$source_dir" ]; fi
}
if [ -z "${BUILD_DIR:-}" ] && ! build_dir_writable; then
    echo "install.sh: the source tree $source_dir is not writable;" \
         "set BUILD_DIR to a directory you may write, as in BUILD_DIR=\$HOME/build-deploy $0" >&2
    exit 1
fi
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPLOY_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target deploy docs >/dev/null

deploy=$build/deploy
placed=()
place() {  # MODE FILE DEST [-s]
    "$deploy" -D -m "$1" ${4:+"$4"} "$2" "$3"
    placed+=("$3")
}
place 0755 "$deploy" "$prefix/bin/deploy" -s
place 0644 "$build/doc/deploy.1.gz" "$prefix/share/man/man1/deploy.1.gz"
if [ -f "$build/doc/fieldkit.info.gz" ]; then
    place 0644 "$build/doc/fieldkit.info.gz" "$prefix/share/info/fieldkit.info.gz"
    if command -v install-info >/dev/null 2>&1; then
        install-info --info-dir="$prefix/share/info" "$prefix/share/info/fieldkit.info.gz"
        placed+=("$prefix/share/info/dir")
    fi
fi
place 0644 "$source_dir/completions/deploy.bash" "$prefix/share/bash-completion/completions/deploy"

echo "installed deploy under $prefix:"
printf '  %s\n' "${placed[@]}"

# The one line to add to the shell's start-up file, when the directories are
# not searched yet.
on_path() {  # DIR LIST (a trailing slash in LIST counts as none)
    case ":$2:" in *":$1:"* | *":$1/:"*) return 0 ;; esac
    return 1
}
add=()
on_path "$prefix/bin" "${PATH:-}" || add+=("PATH=\"$prefix/bin:\$PATH\"")
# man and info search their configured directories plus those next to PATH's
# entries; a set MANPATH or INFOPATH replaces that search unless it ends with
# a colon, so only such a one that lacks the prefix needs it.
misses() {  # DIR SEARCH-LIST
    [ -n "$2" ] && [ "${2%:}" = "$2" ] && ! on_path "$1" "$2"
}
if misses "$prefix/share/man" "${MANPATH:-}"; then
    add+=("MANPATH=\"$prefix/share/man:\$MANPATH\"")
fi
if [ -f "$prefix/share/info/fieldkit.info.gz" ] && misses "$prefix/share/info" "${INFOPATH:-}"; then
    add+=("INFOPATH=\"$prefix/share/info:\$INFOPATH\"")
fi
# The bash-completion package loads a completion on first use from its own
# directory, its user directory and bash-completion/completions below each
# directory of XDG_DATA_DIRS (an unset one stands for /usr/local/share and
# /usr/share).
completion_found() {
    local dir=$prefix/share/bash-completion
    [ "$dir" = /usr/share/bash-completion ] ||
        [ "$dir" = "${BASH_COMPLETION_USER_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/bash-completion}" ] ||
        on_path "$prefix/share" "${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
}
completion_found ||
    add+=("XDG_DATA_DIRS=\"$prefix/share:\${XDG_DATA_DIRS:-/usr/local/share:/usr/share}\"")
if [ ${#add[@]} -gt 0 ]; then
    echo "add to your shell's start-up file:"
    echo "  export ${add[*]}"
fi
