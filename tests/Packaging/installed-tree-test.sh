#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small program against it twice:
# through find_package(Sonaric) and through pkg-config. Every resource the framework finds from the
# build tree (the source tree's and the generated ones) is installed, and the program finds each of
# them in that prefix. Every framework header is installed, and every header installed finds what it
# includes in the installed tree (or the system's).
# The installed programs run with the source and build trees out of their reach (empty folders in a
# mount namespace of their own, where the system lets the test make one), and an installed library
# whose resource folder is gone finds none rather than the trees' (which are in reach then).
# Then the installed programs themselves, with no help from the environment: each finds the installed
# library, the tools answer --help, and a private bus whose only service folder is the installed one
# starts the installed services (the speech service installs from a local hub and transcribes, the
# camera service sends frames of a test source). The programs still run after the prefix is moved; an
# install staged with DESTDIR names the programs where they will be, not where they were staged, and
# once moved there (a prefix with a blank, one with an apostrophe) the bus starts the service from it.
# Usage: installed-tree-test.sh BUILD_DIR SOURCE_FILE CMAKE CXX SOURCE_DIR SPEECH_TEST_HUB GENERATED_RESOURCES
set -euo pipefail
# shellcheck source=tests/Packaging/private-bus.sh
source "$(dirname "$0")/private-bus.sh"
build_dir=$1 source=$2 cmake=$3 cxx=$4 source_dir=$5 speech_test_hub=$6 generated_resources=$7

work=$(mktemp -d "${TMPDIR:-/tmp}/sonaric-install-test.XXXXXX")
# Nothing below reads the folder it was started in (the build tree's, under ctest).
cd "$work"
# The bus and the hub run in process groups of their own (the bus's with the services it started);
# each is ended, then the folder goes.
groups=()
stop_groups() {
    local group waited
    for group in "${groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
    for group in "${groups[@]}"; do
        waited=0
        while kill -0 -- "-$group" 2>/dev/null; do
            if [ "$waited" -eq 100 ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
            [ "$waited" -lt 600 ] || break
            sleep 0.05
            waited=$((waited + 1))
        done
    done
    groups=()
}
trap 'stop_groups; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
prefix=$work/prefix

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
resources=$prefix/share/sonaric
[ -d "$resources" ] || { echo "no resources installed at $resources"; exit 1; }
# What a program run from the build tree can find is what an installed one must find: each file of the
# source tree's resources and of the generated ones, installed unchanged.
resource_names=()
for tree in "$source_dir/Resources" "$generated_resources"; do
    [ -d "$tree" ] || continue
    while IFS= read -r -d '' name; do
        name=${name#./}
        cmp -s "$tree/$name" "$resources/$name" || { echo "the resource $name of $tree is not installed in $resources"; exit 1; }
        resource_names+=("$name")
    done < <(cd "$tree" && find . -type f -print0)
done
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

# hidden COMMAND...: runs COMMAND with the source and build trees replaced by empty folders, so that
# all it reads is the install's. Root makes a mount namespace directly, another user through a user
# namespace; where neither is allowed the trees stay in reach (and the check of step 5 still holds).
real_source=$(realpath "$source_dir") real_build=$(realpath "$build_dir") real_work=$(realpath "$work")
hide=()
case "$real_work/" in
    "$real_source"/* | "$real_build"/*) echo "note: $work lies in the trees, which stay in reach" ;;
    *)
        mkdir "$work/probe"
        if unshare -m mount -t tmpfs -o size=4k sonaric-probe "$work/probe" 2>/dev/null; then
            hide=(unshare -m)
        elif unshare -rm mount -t tmpfs -o size=4k sonaric-probe "$work/probe" 2>/dev/null; then
            hide=(unshare -rm)
        else
            echo "note: no mount namespace may be made here; the source and build trees stay in reach"
        fi
        ;;
esac
# A ThreadSanitizer build's options name its suppressions in the source tree, which is hidden from
# the programs below: they read a copy.
if [ "${#hide[@]}" -gt 0 ] && [[ "${TSAN_OPTIONS:-}" =~ suppressions=([^ :]+) ]]; then
    suppressions=${BASH_REMATCH[1]}
    if [ -f "$suppressions" ]; then
        cp "$suppressions" "$work/tsan.supp"
        TSAN_OPTIONS=${TSAN_OPTIONS/"suppressions=$suppressions"/"suppressions=$work/tsan.supp"}
        export TSAN_OPTIONS
    fi
fi
hidden() {
    if [ "${#hide[@]}" -eq 0 ]; then
        "$@"
        return
    fi
    # The build tree first: it may lie inside the source tree, which then hides it too.
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    "${hide[@]}" sh -c 'for tree in "$1" "$2"; do
        [ ! -d "$tree" ] || mount -t tmpfs -o size=4k,mode=0555 sonaric-hidden "$tree" || exit 125
    done
    shift 2
    exec "$@"' sh "$real_build" "$real_source" "$@"
}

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
hidden "$work/consumer-build/consumer" --resources "$resources" "${resource_names[@]}"

# 2. pkg-config.
libdir=$(dirname "$library")
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --exists sonaric || { echo "pkg-config does not find sonaric in $PKG_CONFIG_PATH"; exit 1; }
# shellcheck disable=SC2046
"$cxx" -o "$work/consumer-pc" "$work/consumer/main.cpp" $(pkg-config --cflags --libs sonaric) \
    -Wl,-rpath,"$(pkg-config --variable=libdir sonaric)"
hidden "$work/consumer-pc" --resources "$resources" "${resource_names[@]}"
echo "installed tree: find_package and pkg-config programs run against $prefix"

# 3. The installed programs find every library they need, the installed ones in the prefix, through a
# run path relative to themselves (so that a moved prefix keeps working).
check_libraries() {
    local tree=$1 program missing loaded runpath
    for program in "$tree"/bin/*; do
        missing=$(ldd "$program" | awk '/not found/ {print $1}')
        [ -z "$missing" ] || { echo "$program cannot find: $missing"; exit 1; }
        loaded=$(ldd "$program" | awk '/libSonaric/ {print $3}')
        [ -n "$loaded" ] || continue
        case "$loaded" in "$tree"/*) ;; *) echo "$program loads libSonaric from '$loaded'"; exit 1 ;; esac
        runpath=$(readelf -d "$program" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')
        # shellcheck disable=SC2016 # the run path names $ORIGIN itself
        case "$runpath" in '$ORIGIN'/*) ;; *) echo "$program has the run path '$runpath'"; exit 1 ;; esac
    done
}
programs=$(cd "$prefix/bin" && find . -maxdepth 1 -type f -perm -u+x | sed 's|^\./||' | sort)
for program in HalvaneSpeech HalvaneCamera halvane-speech camera-client synthesize; do
    [ -x "$prefix/bin/$program" ] || { echo "$program is not installed in $prefix/bin"; exit 1; }
done
check_libraries "$prefix"

# 4. The services, started by a private bus from the installed service files, driven by the installed
# clients. The bus reads no other service folder, so what it starts is what was installed.
services=$prefix/share/dbus-1/services
for name in com.ostrel.HalvaneSpeech com.ostrel.HalvaneCamera; do
    [ -f "$services/$name.service" ] || { echo "no $name.service installed in $services"; exit 1; }
    exec_line=$(sed -n 's/^Exec=//p' "$services/$name.service")
    [ "$exec_line" = "$prefix/bin/${name#com.ostrel.}" ] || {
        echo "$name.service starts '$exec_line', not the program installed in $prefix/bin"; exit 1; }
done

# The services write to the bus's standard error: shown with any failure below.
fail() {
    echo "$1"
    echo "--- the bus and its services said:"
    cat "$bus/bus.err" 2>/dev/null || true
    exit 1
}
# A hang guard only: each prints its first line as soon as it listens.
wait_for_line() {
    local file=$1 what=$2 waited=0
    until [ "$(wc -l <"$file")" -ge 1 ]; do
        [ "$waited" -lt 600 ] || { echo "$what did not come up"; cat "$work"/*.err "$bus/bus.err"; exit 1; }
        sleep 0.05
        waited=$((waited + 1))
    done
}
# start_bus FOLDER SERVICES [NAME=VALUE...]: a private bus in FOLDER whose only service folder is
# SERVICES, with the environment the services it starts inherit; sets bus and address.
start_bus() {
    bus=$1
    local services=$2
    shift 2
    mkdir -p "$bus"
    private_bus_config "$services" >"$bus/bus.conf"
    # The bus starts a few processes down from this shell (the namespace's and the environment's), so
    # its own process group is the one it says, not the background job's.
    hidden env -u DBUS_STARTER_ADDRESS -u DBUS_SESSION_BUS_ADDRESS "$@" \
        setsid dbus-daemon --config-file="$bus/bus.conf" --nofork --print-address=1 --print-pid=3 \
        >"$bus/address" 2>"$bus/bus.err" 3>"$bus/pid" </dev/null &
    groups+=($!)
    wait_for_line "$bus/address" "the private bus"
    wait_for_line "$bus/pid" "the private bus's process"
    groups+=("$(head -n 1 "$bus/pid")")
    address=$(head -n 1 "$bus/address")
}

# Serves the speech service's tiny test releases; its first line is its address.
mkdir -p "$work/hub" "$work/data" "$work/tmp"
setsid "$speech_test_hub" --port 0 --staging "$work/hub" >"$work/hub.out" 2>"$work/hub.err" </dev/null &
groups+=($!)
wait_for_line "$work/hub.out" "the test hub"
start_bus "$work/bus" "$services" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp" REGISTRY_URL="$(head -n 1 "$work/hub.out")" \
    HALVANE_CAMERA_TEST_SOURCE='smptebars=size=320x240:rate=30,format=yuyv422'

# Each step is bounded, all of them together well within the test's limit, so that the groups above
# are always ended.
client() {
    local seconds=$1
    shift
    hidden timeout "$seconds" "$client_program" --address "$address" "$@"
}
client_program=$prefix/bin/halvane-speech
said=$(client 60 status 2>&1) || fail "status failed: $said"
[ "$said" = "not installed" ] || fail "status before the install: '$said'"
said=$(client 180 install 2>&1) || fail "install failed: $said"
case "$said" in *"100.0% done"*) ;; *) fail "install did not finish: $said" ;; esac
said=$(client 60 status 2>&1) || fail "status failed: $said"
[ "$said" = "installed" ] || fail "status after the install: '$said'"
# Two "speakers" as the test diarizer tells them apart (a 400 Hz tone, then a 1200 Hz one, over a faint
# noise floor): the untrained recogniser makes text of it, and the diarizer names the speakers.
ffmpeg -nostdin -loglevel error -f lavfi -i \
    'aevalsrc=0.3*sin(2*PI*if(lt(t\,4)\,400\,1200)*t)+0.003*(random(0)-0.5):s=16000:d=8' -ac 1 "$work/two.wav"
said=$(client 90 transcribe "$work/two.wav" --diarize 2>"$work/transcribe.err") ||
    fail "transcribe failed: $said $(cat "$work/transcribe.err")"
case "$said" in '[{"text":'*'"speaker":"S1"'*'"speaker":"S2"'*']') ;;
    *) fail "transcribe printed no segments of two speakers: $said" ;; esac

said=$(hidden timeout 60 "$prefix/bin/camera-client" --bus "$address" --frames 3 2>&1) || fail "camera-client failed: $said"
stop_groups

# 5. The tools answer --help from the installed tree; they and the services still find their libraries
# once the prefix has moved.
for program in $programs; do
    [ ! -f "$services/com.ostrel.$program.service" ] || continue
    hidden "$prefix/bin/$program" --help >"$work/help.out" 2>&1 || { echo "$program --help failed:"; cat "$work/help.out"; exit 1; }
done
mv "$prefix" "$work/moved"
check_libraries "$work/moved"
"$work/moved/bin/synthesize" --help >"$work/help.out" 2>&1 || {
    echo "synthesize --help failed after the prefix moved:"; cat "$work/help.out"; exit 1; }
# With its resource folder gone, the installed library finds no resource in the trees it was built from,
# here in reach.
rm -r "$work/moved/${resources#"$prefix"/}"
LD_LIBRARY_PATH=$work/moved/${libdir#"$prefix"/} "$work/consumer-pc" --outside "$source_dir" --outside "$build_dir" \
    "${resource_names[@]}" >"$work/gone.out" 2>&1 || {
    echo "with its resource folder gone, the installed library:"; cat "$work/gone.out"; exit 1; }

# 6. Staged with DESTDIR (as a package build does) and then moved into place, the service file names
# the program at its prefix, quoted for the bus where the prefix has a blank or an apostrophe, and the
# bus starts it.
client_program=$work/moved/bin/halvane-speech
case_index=0
for final in "$work/final prefix" "$work/o'brien/.local"; do
    case_index=$((case_index + 1))
    stage=$work/stage$case_index
    for part in Sonaric HalvaneSpeech; do
        DESTDIR=$stage "$cmake" --install "$build_dir/$part" --prefix "$final" >"$work/stage.log" ||
            { cat "$work/stage.log"; exit 1; }
    done
    staged="$stage$final/share/dbus-1/services/com.ostrel.HalvaneSpeech.service"
    [ -f "$staged" ] || { echo "no service file staged at $staged"; cat "$work/stage.log"; exit 1; }
    exec_line=$(sed -n 's/^Exec=//p' "$staged")
    case "$exec_line" in *"$stage"*) echo "the staged service file starts $exec_line"; exit 1 ;; esac
    mkdir -p "$(dirname "$final")"
    mv "$stage$final" "$final"
    start_bus "$work/staged-bus$case_index" "$final/share/dbus-1/services" \
        XDG_DATA_HOME="$work/staged-data$case_index" TMPDIR="$work/tmp"
    said=$(client 60 status 2>&1) ||
        fail "status from the install staged for '$final' failed: $said (its service file starts $exec_line)"
    [ "$said" = "not installed" ] || fail "status from the install staged for '$final': '$said'"
    stop_groups
done
echo "installed tree: the installed services start from their service files and every installed program runs"
