#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small program against it twice:
# through find_package(Sonaric) and through pkg-config. The program checks that the framework finds
# the resources of that prefix. Every framework header is installed, and every header installed
# finds what it includes in the installed tree (or the system's).
# Usage: installed-tree-test.sh BUILD_DIR SOURCE_FILE CMAKE CXX SOURCE_DIR
set -euo pipefail
build_dir=$1 source=$2 cmake=$3 cxx=$4 source_dir=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/sonaric-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
resources=$prefix/share/sonaric
[ -d "$resources" ] || { echo "no resources installed at $resources"; exit 1; }
library=$(find "$prefix" -name 'libSonaric.so.*.*' -print -quit)
[ -n "$library" ] || { echo "no versioned libSonaric installed"; exit 1; }
soname=$(objdump -p "$library" | awk '/SONAME/ {print $2}')
[ -n "$soname" ] && [ "$soname" != libSonaric.so ] || { echo "libSonaric has no versioned soname ($soname)"; exit 1; }

include=$prefix/include/sonaric
missing=$(cd "$source_dir" && find Sonaric -name '*.hpp' | sort | while read -r header; do
    [ -f "$include/$header" ] || echo "$header"; done)
[ -z "$missing" ] || { echo "framework headers not installed:"; echo "$missing"; exit 1; }
unresolved=$(cd "$include" && grep -rhoE '^#include "[^"]+"' . | sed -E 's/^#include "(.*)"$/\1/' | sort -u |
    while read -r header; do [ -f "$include/$header" ] || echo "$header"; done)
[ -z "$unresolved" ] || { echo "installed headers include what is not installed:"; echo "$unresolved"; exit 1; }

# The build tree's copy must not be what the programs below load.
unset LD_LIBRARY_PATH

# 1. CMake package.
mkdir -p "$work/consumer"
cp "$source" "$work/consumer/main.cpp"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(SonaricConsumer LANGUAGES CXX)
find_package(Sonaric 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE Sonaric::Sonaric)
CMAKE
"$cmake" -S "$work/consumer" -B "$work/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/consumer-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
loaded=$(ldd "$work/consumer-build/consumer" | awk '/libSonaric/ {print $3}')
case "$loaded" in "$prefix"/*) ;; *) echo "find_package program loads libSonaric from '$loaded'"; exit 1 ;; esac
"$work/consumer-build/consumer" "$resources"

# 2. pkg-config.
libdir=$(dirname "$library")
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --exists sonaric || { echo "pkg-config does not find sonaric in $PKG_CONFIG_PATH"; exit 1; }
# shellcheck disable=SC2046
"$cxx" -o "$work/consumer-pc" "$work/consumer/main.cpp" $(pkg-config --cflags --libs sonaric) \
    -Wl,-rpath,"$(pkg-config --variable=libdir sonaric)"
"$work/consumer-pc" "$resources"
echo "installed tree: find_package and pkg-config programs run against $prefix"
