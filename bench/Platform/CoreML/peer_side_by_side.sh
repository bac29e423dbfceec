#!/bin/bash
# Our executor and onnxruntime (fp32, CPU) on the same 15-second encoder window, interleaved.
#
#   bench/Platform/CoreML/peer_side_by_side.sh [ROUNDS] [DIR]          (from the project's root)
#   bench/Platform/CoreML/peer_side_by_side.sh profile [DIR [fp16|fp32 [THREADS]]]
#   (LAYERS=2 FRAMES=160 for the artefacts of `write DIR --layers 2 --frames 160`)
#
# Needs a release build (cmake --preset release && cmake --build build/release --target
# CoreMLPeerModel model-runner), the artefacts of `build/release/bench/Platform/CoreML/CoreMLPeerModel
# write DIR` (default /tmp/peer) and onnxruntime-node under NODE_PATH (default
# /tmp/perf/node/node_modules: npm install --ignore-scripts onnxruntime-node@1.31.1 there).
#
# Each round: the FMA probe, then on 8 threads ORT, our fp32 bundle, our fp16 bundle and the fp16
# bundle with single-precision product operands (SONARIC_COREML_BF16=0), then the same four on one
# thread. Each run is its own process under /usr/bin/time: the median window, the process's CPU
# time (all threads, loading and every window included) and its peak resident memory, the speed
# against ORT's in the same round (ORT's median over ours: above 1 is faster than ORT) and the
# output's largest error relative to the output's largest magnitude, against ORT's output and
# against our fp32 bundle's. "CPU/win" is the process's CPU time over the windows it ran, loading
# included. Compare within a round only: the machine may be shared. Our runs keep their weight
# layouts in a cache of their own (DIR/layout-cache, 16 GB at most; the user's cache is shared with
# every other run of the executor on the machine, which would evict entries between rounds): the first
# round's runs are first starts, the later ones start from the cache, so their peak memory and CPU
# time are a returning user's. The one-thread runs, ORT's and ours alike, are pinned to one processor
# (PIN_CPU, the last one this shell may use unless set; PIN_CPU=none leaves them free): a lone thread
# left free is moved between processors whose other work differs from run to run on a shared
# machine, and its ratio to ORT's then says more about the machine than about either runtime.
#
# "profile" times one bundle (fp16 on 8 threads unless told) by operation (model-runner --profile) and sums the
# shares by kind; fused operations count for the kind of the first one that names it in this order:
# attention (scaled_dot_product_attention, and matmul, which in this encoder is only the position
# scores), convolutions (the convolution module's two pointwise ones, products in all but name,
# included), products (linear), normalisation, casts; the rest is element-wise and layout
# work. Then onnxruntime's own profile of the model on as many threads.
set -euo pipefail
MODE=rounds
if [ "${1:-}" = profile ]; then
  MODE=profile
  shift
  set -- 0 "$@"
fi
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
ROUNDS=${1:-2}
DIR=${2:-/tmp/peer}
BUILD=${BUILD:-$ROOT/build/release}
RUNNER=$BUILD/tools/model-runner/model-runner
PEER=$BUILD/bench/Platform/CoreML/CoreMLPeerModel
export NODE_PATH=${NODE_PATH:-/tmp/perf/node/node_modules}
LAYERS=${LAYERS:-24} FRAMES=${FRAMES:-1500}
FP32=$DIR/Encoder-L$LAYERS-F$FRAMES-fp32-wfp32.mlmodelc
FP16=$DIR/Encoder-L$LAYERS-F$FRAMES-fp16-wfp16.mlmodelc
for f in "$RUNNER" "$PEER" "$FP32" "$FP16" "$DIR/encoder.onnx" "$DIR/input_mel.npy"; do
  [ -e "$f" ] || { echo "missing $f (see the comment at the top of $0)" >&2; exit 1; }
done
CACHE=$DIR/layout-cache
PIN_CPU=${PIN_CPU:-$(taskset -pc $$ | awk -F'[ ,-]' '{print $NF}')}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# run LABEL THREADS RUNS KIND [ENV...]: one process; prints one row and leaves its output in $WORK/LABEL.npy.
run() {
  local label=$1 threads=$2 runs=$3 kind=$4
  shift 4
  local out=$WORK/${label// /_}.npy warmup=$((threads > 1 ? 2 : 1)) median pin=()
  [ "$threads" = 1 ] && [ "$PIN_CPU" != none ] && pin=(taskset -c "$PIN_CPU")
  rm -rf "$WORK/saved"
  if [ "$kind" = ort ]; then
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "${pin[@]}" node "$HERE/peer_ort.js" --model "$DIR/encoder.onnx" \
      --input "$DIR/input_mel.npy" --threads "$threads" --runs "$runs" --warmup "$warmup" --save-output "$out" \
      > "$WORK/log" 2>&1 || { cat "$WORK/log" >&2; return 1; }
    median=$(grep -o '"median_s":[0-9.e-]*' "$WORK/log" | cut -d: -f2)
  else
    # A thread count or a bf16 setting of its own lays some products out otherwise, and a pack holds
    # one layout of each matrix: each configuration keeps its own cache rather than rewriting the
    # others' packs at every turn.
    local cache="$CACHE/t$threads"
    [ $# -gt 0 ] && cache="$cache-$(printf '%s' "$*" | tr -c 'A-Za-z0-9' _)"
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "${pin[@]}" env SONARIC_COREML_THREADS="$threads" \
      SONARIC_COREML_LAYOUT_CACHE="$cache" SONARIC_COREML_LAYOUT_CACHE_SIZE=16G "$@" "$RUNNER" "$kind" \
      --input audio_signal="$DIR/input_mel.npy" --warmup "$warmup" --runs "$runs" --save "$WORK/saved" -q \
      > "$WORK/log" 2>&1 || { cat "$WORK/log" >&2; return 1; }
    median=$(awk '/predictions: median/ {print $4 / 1000}' "$WORK/log")
    mv "$WORK/saved/encoder.npy" "$out"
  fi
  local windows=$((runs + warmup + 1))
  if [ "$label" = "ORT" ]; then
    ORT_MEDIAN=$median
    windows=$((runs + warmup))
    cp "$out" "$WORK/ort.npy"
  fi
  [ "$label" = "ours fp32" ] && cp "$out" "$WORK/fp32.npy"
  local vsOrt=- vsFp32=-
  [ "$label" != "ORT" ] && vsOrt=$("$PEER" compare "$WORK/ort.npy" "$out" | awk '{print $NF}')
  [ "$label" != "ORT" ] && [ "$label" != "ours fp32" ] &&
    vsFp32=$("$PEER" compare "$WORK/fp32.npy" "$out" | awk '{print $NF}')
  read -r wall user sys peak < <(tail -1 "$WORK/time")
  awk -v t="$threads" -v l="$label" -v m="$median" -v o="$ORT_MEDIAN" -v w="$wall" -v u="$user" -v s="$sys" \
      -v p="$peak" -v n="$windows" -v a="$vsOrt" -v b="$vsFp32" 'BEGIN {
    printf "%7s  %-18s %9.3f %6.2f %8.1f %8.2f %8.2f %7.1f  %-10s %s\n", t, l, m, o / m, u + s, (u + s) / n,
           p / 1048576, w, a, b }'
}

if [ "$MODE" = profile ]; then
  echo "load $(cut -d' ' -f1-3 /proc/loadavg), $("$PEER" probe)"
  PROFILED=$FP16 PROFILE_THREADS=${4:-8}
  [ "${3:-fp16}" = fp32 ] && PROFILED=$FP32
  SONARIC_COREML_THREADS=$PROFILE_THREADS SONARIC_COREML_LAYOUT_CACHE="$CACHE" SONARIC_COREML_LAYOUT_CACHE_SIZE=16G \
    "$RUNNER" "$PROFILED" --input audio_signal="$DIR/input_mel.npy" --warmup 2 --runs 11 \
    --profile -q > "$WORK/profile" 2>&1
  grep -E "^profile|predictions: median" "$WORK/profile"
  awk '/^  operation/ { table = 1; next } table && NF >= 6 && $2 ~ /^[0-9]+$/ {
    op = $1; ms = $3; kind = "element-wise and layout"
    if (op ~ /scaled_dot_product_attention|matmul|softmax/) kind = "attention"
    else if (op ~ /conv/) kind = "convolutions"
    else if (op ~ /linear/) kind = "products"
    else if (op ~ /norm/) kind = "normalisation"
    else if (op ~ /cast/) kind = "casts"
    sum[kind] += ms; total += ms }
    END { for (k in sum) printf "%6.1f%% %8.1f ms  %s\n", 100 * sum[k] / total, sum[k], k }' "$WORK/profile" |
    sort -rn
  node "$HERE/peer_ort.js" --model "$DIR/encoder.onnx" --input "$DIR/input_mel.npy" --threads "$PROFILE_THREADS" \
    --profile 2>&1
  exit 0
fi

PINNED="; one-thread runs on processor $PIN_CPU"
[ "$PIN_CPU" = none ] && PINNED=
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round of $ROUNDS, $(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1-3 /proc/loadavg)," \
       "$("$PEER" probe)$PINNED"
  printf "%7s  %-18s %9s %6s %8s %8s %8s %7s  %-10s %s\n" threads run "median s" "x ORT" "CPU s" "CPU/win" \
         "peak GB" "wall s" "err/ORT" "err/fp32"
  for threads in 8 1; do
    runs=$((threads > 1 ? 11 : 5))
    ORT_MEDIAN=0
    run "ORT" "$threads" "$runs" ort
    run "ours fp32" "$threads" "$runs" "$FP32"
    run "ours fp16" "$threads" "$runs" "$FP16"
    run "ours fp16 BF16=0" "$threads" "$runs" "$FP16" SONARIC_COREML_BF16=0
  done
  echo "   after the round: load $(cut -d' ' -f1-3 /proc/loadavg), $("$PEER" probe)"
done
