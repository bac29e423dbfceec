#!/bin/sh
# One process alone against four at once, for the same work each: transcriptions of a quarter of ten
# minutes with one chunk worker, a register-only loop and a memory stream. Prints each process's line
# (processor time per unit of work) and the load before each round. Usage:
#   bench/Sonaric/ASR/Batch/long-audio-scaling-probe.sh build/release [ROUNDS]
set -eu
build=${1:-build/release}
rounds=${2:-3}
probe="$build/bench/Sonaric/ASR/Batch/LongAudioScalingProbe"
export SONARIC_COREML_THREADS=1

side_by_side() {  # COUNT LEAD_SECONDS ARGS...
    count=$1 lead=$2
    shift 2
    start=$(( $(date +%s%3N) + lead * 1000 ))
    i=0
    while [ "$i" -lt "$count" ]; do
        "$probe" "$@" "$start" &
        i=$((i + 1))
    done
    wait
}

r=1
while [ "$r" -le "$rounds" ]; do
    for n in 1 4; do
        echo "== round $r, $n at once, load $(cut -d' ' -f1-3 /proc/loadavg)"
        side_by_side "$n" 3 transcribe 150 1 24 | grep -v '^tokens'
        side_by_side "$n" 1 spin 2000
        side_by_side "$n" 1 stream 256 8
    done
    r=$((r + 1))
done
