#!/usr/bin/env bash
# Builds deploy and installs it, with the freshly built deploy itself, under
# PREFIX (default: $HOME/.local): bin/deploy with mode 0755, the manual page
# share/man/man1/deploy.1 and the bash completion
# share/bash-completion/completions/deploy with mode 0644, the same files
# that `cmake --install` places.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${PREFIX:-$HOME/.local}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs" --target deploy

build/deploy -D -m 0755 build/deploy "$prefix/bin/deploy"
if [ -f doc/deploy.1 ]; then
    build/deploy -D -m 0644 doc/deploy.1 "$prefix/share/man/man1/deploy.1"
fi
if [ -f completions/deploy.bash ]; then
    build/deploy -D -m 0644 completions/deploy.bash "$prefix/share/bash-completion/completions/deploy"
fi
echo "installed deploy under $prefix"
