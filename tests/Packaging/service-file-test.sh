#!/usr/bin/env bash
# The service file written at install time names the program so that the bus itself reads the path
# back: for each prefix below the install script writes the file, and a private bus reading all of
# them starts each program, which records the path it was started as. A prefix the bus could never
# read back (a line break, bytes that are not UTF-8) fails the install, saying why, and installs no file.
# Usage: service-file-test.sh CMAKE SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/Packaging/private-bus.sh
source "$(dirname "$0")/private-bus.sh"
cmake=$1 source_dir=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/sonaric-service-file-test.XXXXXX")
bus_group=
cleanup() {
    if [ -n "$bus_group" ]; then
        kill -TERM -- "-$bus_group" 2>/dev/null || true
        wait "$bus_group" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
services=$work/share/dbus-1/services
mkdir -p "$services" "$work/ran" "$work/staging"

# install_service INDEX PREFIX: runs the install script for the service com.ostrel.QuotingINDEX of a
# program installed as PREFIX/bin/program. CMake reads a backslash in a prefix as a separator (and so
# installs there), so a path with one comes as an absolute program folder instead.
install_service() {
    local bindir=bin
    case "$2" in *\\*) bindir=$2/bin ;; esac
    "$cmake" -DCMAKE_INSTALL_PREFIX="$2" -DSONARIC_SERVICE_NAME="com.ostrel.Quoting$1" \
        -DSONARIC_SERVICE_PROGRAM=program -DSONARIC_SERVICE_BINDIR="$bindir" -DSONARIC_SERVICE_DATADIR="$work/share" \
        -DSONARIC_SERVICE_TEMPLATE="$source_dir/packaging/dbus-1/service.in" \
        -DSONARIC_SERVICE_STAGING="$work/staging" -P "$source_dir/cmake/InstallDBusService.cmake"
}

# Started: the quotes and backslashes of the parser and the desktop entry's escapes at once.
started=(
    "plain"
    "a blank"
    "o'brien/.local"
    "it's o'brien's"
    "double\"quote"
    "back\\slash and \\\\two"
    "dollar\$HOME and \`back ticks\`"
    $'a\ttab'
    "ünïcödé prefix"
    "semi;colon#hash&amp|pipe*star~tilde%percent"
)
for index in "${!started[@]}"; do
    prefix=$work/${started[$index]}
    mkdir -p "$prefix/bin"
    # Exits non-zero so that the bus answers at once that the program ran and left.
    # shellcheck disable=SC2016 # the program expands these itself
    printf '#!/bin/sh\nprintf "%%s" "$0" >"$SONARIC_RAN/%s"\nexit 3\n' "$index" >"$prefix/bin/program"
    chmod +x "$prefix/bin/program"
    install_service "$index" "$prefix" >"$work/install.log" 2>&1 || {
        echo "the install into '$prefix' failed:"; cat "$work/install.log"; exit 1; }
done
exec_line=$(sed -n 's/^Exec=//p' "$services/com.ostrel.Quoting0.service")
[ "$exec_line" = "$work/plain/bin/program" ] || { echo "a plain prefix is written as $exec_line"; exit 1; }

private_bus_config "$services" >"$work/bus.conf"
env -u DBUS_STARTER_ADDRESS -u DBUS_SESSION_BUS_ADDRESS SONARIC_RAN="$work/ran" \
    setsid dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 \
    >"$work/address" 2>"$work/bus.err" </dev/null &
bus_group=$!
# A hang guard only: the bus prints its address as soon as it listens.
waited=0
until [ -s "$work/address" ]; do
    [ "$waited" -lt 600 ] || { echo "the private bus did not come up"; cat "$work/bus.err"; exit 1; }
    sleep 0.05
    waited=$((waited + 1))
done
address=$(head -n 1 "$work/address")

failed=0
for index in "${!started[@]}"; do
    expected=$work/${started[$index]}/bin/program
    said=$(DBUS_SESSION_BUS_ADDRESS=$address timeout 60 dbus-send --session --print-reply \
        --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.StartServiceByName \
        "string:com.ostrel.Quoting$index" uint32:0 2>&1) || true
    if ! ran=$(cat "$work/ran/$index" 2>/dev/null); then
        echo "the bus did not start the program of '$expected': $said"
        echo "  its service file says: $(sed -n 's/^Exec=//p' "$services/com.ostrel.Quoting$index.service")"
        failed=1
    elif [ "$ran" != "$expected" ]; then
        echo "the bus started '$ran' for '$expected'"
        failed=1
    fi
done
[ "$failed" -eq 0 ] || { echo "--- the bus said:"; cat "$work/bus.err"; exit 1; }

refused=(
    $'line\nbreak'
    $'carriage\rreturn'
    $'latin1-\xe9'
    $'overlong-\xc0\xaf'
    $'surrogate-\xed\xa0\x80'
)
for index in "${!refused[@]}"; do
    prefix=$work/refused/${refused[$index]}
    if install_service "refused$index" "$prefix" >"$work/install.log" 2>&1; then
        echo "the install into '$prefix' wrote a service file the bus cannot read:"
        cat "$services/com.ostrel.Quotingrefused$index.service"
        exit 1
    fi
    grep -qE "line break|not UTF-8" "$work/install.log" || {
        echo "the install into '$prefix' failed without saying why:"; cat "$work/install.log"; exit 1; }
    [ ! -e "$services/com.ostrel.Quotingrefused$index.service" ] || {
        echo "the refused install into '$prefix' left a service file"; exit 1; }
done
echo "service files: the bus starts the program of every prefix; prefixes it cannot read are refused"
