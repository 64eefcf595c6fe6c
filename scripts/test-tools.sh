#!/usr/bin/env bash
# Installs the Debian packages that some tests use, when they are missing and
# this process may install packages.  Installs nothing the machine already has.
set -u

declare -A needed=(
    [getfacl]=acl
    [autoreconf]=autoconf
    [automake]=automake
    [libtoolize]=libtool
    [make]=make
    [cc]=gcc
    [strip]=binutils
    [readelf]=binutils
    [objcopy]=binutils
    [groff]=groff-base
    [man]=man-db
    [lintian]=lintian
    [makeinfo]=texinfo
    [info]=info
    [install-info]=install-info
    [visudo]=sudo
    [mkfs.btrfs]=btrfs-progs
    [mkfs.xfs]=xfsprogs
)

# Packages that bring a file, not a command.
declare -A needed_files=(
    [/usr/share/bash-completion/bash_completion]=bash-completion
)

# Some of them live in the administrator's directories.
PATH=$PATH:/usr/sbin:/sbin
missing=()
for tool in "${!needed[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("${needed[$tool]}")
done
for file in "${!needed_files[@]}"; do
    [ -e "$file" ] || missing+=("${needed_files[$file]}")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "test tools: missing packages ${missing[*]} (not root or no apt-get)"
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null 2>&1 || true
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1
