// ONNX Runtime's side of the peer benchmark: loads an encoder graph that
// write_onnx.py wrote (CPU provider, all graph optimisations, intra-op
// threads = THREADS, one inter-op thread, sequential execution), runs it
// once on the inputs peers_ours wrote, writes the output as raw F32, prints
// "ready", then answers every "run" line on its standard input with the
// milliseconds of one more run.
//
//   node ort_run.js ORT_MODULE_FOLDER MODEL.onnx THREADS PREFIX
// PREFIX names the arrays: PREFIX.input.f32, PREFIX.positions.f32 (when
// the graph takes them), PREFIX.shapes; the output goes to PREFIX.ort.f32.
'use strict';

const fs = require('fs');
const path = require('path');
const readline = require('readline');

async function main() {
  const [moduleDir, modelFile, threadArg, prefix] = process.argv.slice(2);
  if (!prefix) {
    console.error('usage: node ort_run.js ORT_MODULE_FOLDER MODEL.onnx THREADS PREFIX');
    process.exit(2);
  }
  const ort = require(path.join(moduleDir, 'node_modules', 'onnxruntime-node'));
  const shapes = {};
  for (const line of fs.readFileSync(prefix + '.shapes', 'utf8').split('\n')) {
    const parts = line.trim().split(/\s+/);
    if (parts.length > 1) shapes[parts[0]] = parts.slice(1).map(Number);
  }
  const threads = Number(threadArg);
  const session = await ort.InferenceSession.create(modelFile, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
  const tensor = (file, dims) => {
    const bytes = fs.readFileSync(file);
    const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
    return new ort.Tensor('float32', Float32Array.from(data), dims);
  };
  const feeds = {mel: tensor(prefix + '.input.f32', shapes.input)};
  if (session.inputNames.includes('positions')) feeds.positions = tensor(prefix + '.positions.f32', shapes.positions);
  const first = await session.run(feeds);
  const out = first[session.outputNames[0]].data;
  fs.writeFileSync(prefix + '.ort.f32', Buffer.from(out.buffer, out.byteOffset, out.byteLength));
  process.stdout.write('ready\n');
  const lines = readline.createInterface({input: process.stdin});
  for await (const line of lines) {
    if (line.trim() !== 'run') break;
    const t0 = process.hrtime.bigint();
    await session.run(feeds);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    process.stdout.write(ms.toFixed(3) + '\n');
  }
  process.exit(0);
}

main().catch((e) => {
  console.error('ort_run: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
