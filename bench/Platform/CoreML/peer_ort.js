#!/usr/bin/env node
// Times one window of an ONNX model in onnxruntime-node (CPU), the peer of peer_side_by_side.sh.
//   NODE_PATH=/tmp/perf/node/node_modules node peer_ort.js --model DIR/encoder.onnx --input DIR/input_mel.npy
//       [--threads 8] [--runs 11] [--warmup 2] [--save-output out.npy] [--profile]
// Prints one JSON line: the median, best and worst window in seconds and the session's creation time.
// --profile then prints onnxruntime's time per operator type per window (its own profiler, on the
// timed windows; it slows them a little).
// The model's first input is fed, its first output saved. Only little-endian float32 C-order .npy.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const ort = require('onnxruntime-node');

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function readNpy(file) {
  const b = fs.readFileSync(file);
  if (b.length < 10 || b.readUInt32BE(0) !== 0x934e554d) throw new Error(file + ': not a .npy file');
  const major = b[6];
  const headerLength = major === 1 ? b.readUInt16LE(8) : b.readUInt32LE(8);
  const start = major === 1 ? 10 : 12;
  const header = b.toString('latin1', start, start + headerLength);
  if (!header.includes("'<f4'") || header.includes("'fortran_order': True")) {
    throw new Error(file + ': float32 C-order expected, found ' + header);
  }
  const shape = header.match(/'shape': \(([^)]*)\)/)[1].split(',')
    .map((s) => s.trim()).filter((s) => s.length).map(Number);
  const bytes = b.subarray(start + headerLength);
  const copy = new Float32Array(bytes.length / 4);
  new Uint8Array(copy.buffer).set(bytes);
  return { shape, data: copy };
}

function writeNpy(file, shape, data) {
  let header = `{'descr': '<f4', 'fortran_order': False, 'shape': (${shape.join(', ')}${shape.length === 1 ? ',' : ''}), }`;
  header += ' '.repeat((64 - ((10 + header.length + 1) % 64)) % 64) + '\n';
  const head = Buffer.alloc(10);
  head.writeUInt32BE(0x934e554d, 0);
  head[4] = 0x50; head[5] = 0x59; head[6] = 1; head[7] = 0;
  head.writeUInt16LE(header.length, 8);
  const staging = file + '.' + process.pid;
  fs.writeFileSync(staging, Buffer.concat([head, Buffer.from(header, 'latin1'),
    Buffer.from(data.buffer, data.byteOffset, data.byteLength)]), { flag: 'wx' });
  fs.renameSync(staging, file);
}

// Sums the kernel time of each operator type over the profiled windows.
function printProfile(file, windows) {
  const events = JSON.parse(fs.readFileSync(file, 'utf8'));
  fs.unlinkSync(file);
  const byType = new Map();
  let total = 0;
  for (const e of events) {
    if (e.cat !== 'Node' || !e.name.endsWith('_kernel_time') || !e.args) continue;
    const type = e.args.op_name;
    const entry = byType.get(type) || { us: 0, calls: 0 };
    entry.us += e.dur;
    entry.calls += 1;
    byType.set(type, entry);
    total += e.dur;
  }
  console.error('onnxruntime profile: ' + (total / windows / 1000).toFixed(1) + ' ms of kernels per window');
  for (const [type, e] of [...byType].sort((a, b) => b[1].us - a[1].us)) {
    console.error(`  ${type.padEnd(28)} ${String(e.calls / windows).padStart(6)} calls ` +
      `${(e.us / windows / 1000).toFixed(2).padStart(9)} ms ${(100 * e.us / total).toFixed(1).padStart(6)}%`);
  }
}

async function main() {
  const threads = Number(arg('threads', '8'));
  const runs = Number(arg('runs', '11'));
  const warmup = Number(arg('warmup', '2'));
  const profile = process.argv.includes('--profile');
  const profilePrefix = path.join(os.tmpdir(), 'peer_ort_profile_' + process.pid);
  const created = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(arg('model', 'encoder.onnx'), {
    executionProviders: ['cpu'],
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
    enableCpuMemArena: true,
    enableProfiling: profile,
    profileFilePrefix: profile ? profilePrefix : undefined,
  });
  const createSeconds = Number(process.hrtime.bigint() - created) / 1e9;
  const x = readNpy(arg('input', 'input_mel.npy'));
  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', x.data, x.shape) };
  let out;
  for (let i = 0; i < warmup; i++) out = await session.run(feeds);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    out = await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  const y = out[session.outputNames[0]];
  const saved = arg('save-output', null);
  if (saved) writeNpy(saved, y.dims, y.data);
  if (profile) {
    session.endProfiling();
    const dir = path.dirname(profilePrefix);
    const file = fs.readdirSync(dir).find((f) => f.startsWith(path.basename(profilePrefix)) && f.endsWith('.json'));
    printProfile(path.join(dir, file), runs + warmup);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const n = sorted.length;
  console.log(JSON.stringify({
    runtime: 'onnxruntime-node-' + ort.env.versions.common, threads, runs, warmup,
    session_create_s: createSeconds,
    median_s: n ? (n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2) : null,
    min_s: sorted[0], max_s: sorted[n - 1], output_dims: y.dims,
  }));
}

main().catch((e) => { console.error(e); process.exit(1); });
