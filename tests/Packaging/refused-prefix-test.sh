#!/usr/bin/env bash
# A prefix whose programs no D-Bus service file could name (a line break, bytes that are not UTF-8) is
# refused by `cmake --install` before any file is copied, saying why: refused only once the programs,
# the library and the resources were in place, it left hundreds of files in a prefix that does not work.
# Usage: refused-prefix-test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build_dir=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/sonaric-refused-prefix-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

refused=(
    $'line\nbreak'
    $'carriage\rreturn'
    $'latin1-\xe9'
    $'surrogate-\xed\xa0\x80'
)
for index in "${!refused[@]}"; do
    prefix=$work/refused-$index/${refused[$index]}
    mkdir -p "$work/refused-$index"
    if "$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1; then
        echo "the install into '$prefix' succeeded:"; cat "$work/install.log"; exit 1
    fi
    grep -qE "line break|not UTF-8" "$work/install.log" || {
        echo "the install into '$prefix' failed without saying why:"; cat "$work/install.log"; exit 1; }
    copied=$(find "$work/refused-$index" -mindepth 1 ! -type d | wc -l)
    [ "$copied" -eq 0 ] || {
        echo "the refused install into '$prefix' copied $copied files first:"
        find "$work/refused-$index" -mindepth 1 ! -type d | head -5
        exit 1
    }
done
echo "refused prefixes: each install failed saying why, before copying anything"
