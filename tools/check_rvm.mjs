#!/usr/bin/env node
// Compares our ONNX conversion of Robust Video Matting with the original TF.js graph.
//
//   node tools/check_rvm.mjs --ort-run BUILD/tests/models/mattora_ort_run
//        [--frames 4] [--clips pan,letterbox] [--tolerance 1e-3] [--keep DIR] [--cache DIR]
//
// Both networks see the same short clips made from the sample photo of a person: "pan", a
// camera moving over the photo scaled to cover the frame, and "letterbox", the photo inside a
// black 1920x1080 canvas moving a few pixels per frame. Each network carries its own recurrent
// state from frame to frame (TF.js starts from scalar zeros as its authors' examples do, ours
// from zero arrays of the declared shapes), so the comparison covers the state path.
//
// Prints per frame the largest and mean absolute difference of "pha", the pixels that differ
// by more than 1e-3, the largest difference of each state output, and as a yardstick "ort
// self": how far our model's "pha" moves between two valid summation orders of ONNX Runtime
// alone (the network's guided-filter refiner divides by a local variance plus 1e-5, which
// amplifies rounding on hard edges such as a letterbox border). Exits 1 when a clip's largest
// "pha" difference exceeds both --tolerance and the runtime's own spread. --keep DIR also
// writes both mattes and the frames there as raw float32.
//
// Needs from $MATTORA_CACHE_DIR (scripts/install-deps): models/rvm-tfjs/rvm.{json,bin},
// models/my_model_1920x1080_V1.mlmodelc/model.onnx, samples/astronaut.png. Installs the TF.js
// packages into $MATTORA_CACHE_DIR/tfjs on first use (npm, --ignore-scripts).
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const TFJS_VERSION = '4.22.0';
const WIDTH = 1920;
const HEIGHT = 1080;
const RATIO = 0.25;
const STATE = ['r1', 'r2', 'r3', 'r4'];

function parseArgs(argv) {
  const args = {
    cache: process.env.MATTORA_CACHE_DIR || path.join(os.homedir(), '.cache', 'mattora'),
    frames: 4,
    clips: ['pan', 'letterbox'],
    tolerance: 1e-3,
    ortRun: null,
    keep: null,
  };
  for (let i = 2; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (key === '--cache') args.cache = value;
    else if (key === '--frames') args.frames = Number(value);
    else if (key === '--tolerance') args.tolerance = Number(value);
    else if (key === '--ort-run') args.ortRun = value;
    else if (key === '--keep') args.keep = value;
    else if (key === '--clips') args.clips = value.split(',');
    else throw new Error(`unknown argument ${key}`);
  }
  if (!args.ortRun) throw new Error('--ort-run PATH is required (the mattora_ort_run build target)');
  return args;
}

function loadTfjs(cache) {
  const prefix = path.join(cache, 'tfjs');
  const packages = ['tfjs-core', 'tfjs-converter', 'tfjs-backend-cpu'].map((p) => `@tensorflow/${p}@${TFJS_VERSION}`);
  if (!fs.existsSync(path.join(prefix, 'node_modules', '@tensorflow', 'tfjs-backend-cpu'))) {
    fs.mkdirSync(prefix, { recursive: true });
    if (!fs.existsSync(path.join(prefix, 'package.json'))) {
      fs.writeFileSync(path.join(prefix, 'package.json'), '{"private": true}\n');
    }
    execFileSync('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund', '--prefix', prefix, ...packages], {
      stdio: 'inherit',
    });
  }
  const require = createRequire(path.join(prefix, 'package.json'));
  const tf = require('@tensorflow/tfjs-core');
  require('@tensorflow/tfjs-backend-cpu');
  const converter = require('@tensorflow/tfjs-converter');
  return { tf, converter };
}

// 8-bit RGB or RGBA, non-interlaced PNG → { width, height, rgb: Uint8Array }.
function readPng(file) {
  const data = fs.readFileSync(file);
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (at < data.length) {
    const length = data.readUInt32BE(at);
    const type = data.toString('latin1', at + 4, at + 8);
    const body = data.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace) throw new Error(`${file}: unsupported PNG layout`);
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = new Uint8Array(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0; i < width * height; ++i) {
    for (let k = 0; k < 3; ++k) rgb[i * 3 + k] = pixels[i * channels + k];
  }
  return { width, height, rgb };
}

// Frame k of a clip, [1, 1080, 1920, 3] float RGB in 0..1. "pan": a camera moving over the
// photo scaled to cover the frame. "letterbox": the photo scaled to 1040 rows inside a black
// canvas, moving a few pixels per frame, as the engine letterboxes frames of other shapes.
function makeFrame(tf, photo, k, mode) {
  return tf.tidy(() => {
    const image = tf.div(tf.tensor3d(Float32Array.from(photo.rgb), [photo.height, photo.width, 3]), 255);
    if (mode === 'pan') {
      const side = WIDTH + 48;
      const scaled = tf.image.resizeBilinear(image, [side, side], false, true);
      return tf.expandDims(tf.slice(scaled, [260 + 5 * k, 8 + 4 * k, 0], [HEIGHT, WIDTH, 3]), 0);
    }
    const side = HEIGHT - 40;
    const scaled = tf.image.resizeBilinear(image, [side, side], false, true);
    const left = Math.round((WIDTH - side) / 2) + 9 * k;
    const top = 20 + 4 * k;
    return tf.expandDims(tf.pad(scaled, [[top, HEIGHT - side - top], [left, WIDTH - side - left], [0, 0]]), 0);
  });
}

function writeF32(file, array) {
  fs.writeFileSync(file, Buffer.from(array.buffer, array.byteOffset, array.byteLength));
}

function readF32(file) {
  const b = fs.readFileSync(file);
  return new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4);
}

// Largest and mean absolute difference, and how many elements differ by more than `limit`.
function diff(a, b, limit = Infinity) {
  if (a.length !== b.length) throw new Error(`size mismatch ${a.length} vs ${b.length}`);
  let max = 0;
  let sum = 0;
  let above = 0;
  for (let i = 0; i < a.length; ++i) {
    const d = Math.abs(a[i] - b[i]);
    if (d > max) max = d;
    if (d > limit) ++above;
    sum += d;
  }
  return { max, mean: sum / a.length, above };
}

async function main() {
  const args = parseArgs(process.argv);
  const { tf, converter } = loadTfjs(args.cache);
  await tf.setBackend('cpu');
  const tfjsDir = path.join(args.cache, 'models', 'rvm-tfjs');
  const onnxModel = path.join(args.cache, 'models', 'my_model_1920x1080_V1.mlmodelc', 'model.onnx');
  const graph = JSON.parse(fs.readFileSync(path.join(tfjsDir, 'rvm.json'), 'utf8'));
  const bin = fs.readFileSync(path.join(tfjsDir, 'rvm.bin'));
  const model = await converter.loadGraphModel({
    load: async () => ({
      modelTopology: graph.modelTopology,
      format: graph.format,
      generatedBy: graph.generatedBy,
      convertedBy: graph.convertedBy,
      signature: graph.signature,
      weightSpecs: graph.weightsManifest.flatMap((g) => g.weights),
      weightData: bin.buffer.slice(bin.byteOffset, bin.byteOffset + bin.byteLength),
    }),
  });
  const photo = readPng(path.join(args.cache, 'samples', 'astronaut.png'));
  if (args.keep) fs.mkdirSync(args.keep, { recursive: true });
  const ctx = { args, tf, model, graph, onnxModel, photo };
  let ok = true;
  for (const mode of args.clips) {
    const { worst, worstSelf } = await runClip(ctx, mode);
    // A difference no larger than the runtime's own between two summation orders is rounding,
    // not a conversion fault.
    const within = worst <= Math.max(args.tolerance, worstSelf);
    ok &&= within;
    console.log(
      `${mode}: max |pha difference| over ${args.frames} frames ${worst.toExponential(3)}; ` +
        `runtime's own ${worstSelf.toExponential(3)}; ` +
        `${within ? 'within' : 'ABOVE'} max(${args.tolerance}, runtime's own)\n`,
    );
  }
  process.exit(ok ? 0 : 1);
}

// Runs one clip through both networks, each carrying its own state; returns the largest
// "pha" difference.
async function runClip({ args, tf, model, graph, onnxModel, photo }, mode) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'check_rvm-'));
  const outNames = Object.keys(graph.signature.outputs);
  let tfState = Object.fromEntries(STATE.map((r) => [r, tf.scalar(0)]));
  let ortStateFiles = null;
  let worst = 0;
  let worstSelf = 0;
  console.log(`clip "${mode}"`);
  console.log(
    'frame  pha max    pha mean   >1e-3 px  r1o max   r2o max   r3o max   r4o max   ort self  tfjs s  ort s',
  );
  for (let k = 0; k < args.frames; ++k) {
    const src = makeFrame(tf, photo, k, mode);
    const feeds = { src, downsample_ratio: tf.scalar(RATIO) };
    for (const r of STATE) feeds[`${r}i`] = tfState[r];
    let t0 = Date.now();
    const results = await model.executeAsync(feeds, outNames.map((n) => graph.signature.outputs[n].name));
    const tfTime = (Date.now() - t0) / 1000;
    const out = Object.fromEntries(outNames.map((n, i) => [n, results[i]]));

    writeF32(path.join(work, 'src.f32'), src.dataSync());
    const ortArgs = [onnxModel, work, `src=${path.join(work, 'src.f32')}`];
    for (const r of STATE) {
      let file = ortStateFiles?.[r];
      if (!file) {
        // First frame: zeros of the state's full shape, which is what the model declares for
        // an absent state.
        file = path.join(work, `${r}i.f32`);
        writeF32(file, new Float32Array(out[`${r}o`].size));
      }
      ortArgs.push(`${r}i=${file}`);
    }
    t0 = Date.now();
    execFileSync(args.ortRun, ortArgs, { stdio: ['ignore', 'ignore', 'inherit'] });
    const ortTime = (Date.now() - t0) / 1000;
    // The same network under another summation order (one thread, no graph rewrites): how far
    // rounding alone moves the matte on this frame.
    const plainDir = path.join(work, 'plain');
    fs.mkdirSync(plainDir, { recursive: true });
    execFileSync(args.ortRun, ['--plain', ...ortArgs.map((a, i) => (i === 1 ? plainDir : a))], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    ortStateFiles = {};
    for (const r of STATE) {
      // ort_run overwrites its outputs each frame, so keep this frame's state apart.
      const keep = path.join(work, `${r}_state.f32`);
      fs.copyFileSync(path.join(work, `${r}o.f32`), keep);
      ortStateFiles[r] = keep;
    }

    if (args.keep) {
      writeF32(path.join(args.keep, `${mode}_tfjs_pha_${k}.f32`), out.pha.dataSync());
      fs.copyFileSync(path.join(work, 'pha.f32'), path.join(args.keep, `${mode}_ort_pha_${k}.f32`));
      fs.copyFileSync(path.join(work, 'src.f32'), path.join(args.keep, `${mode}_src_${k}.f32`));
    }
    const ortPha = readF32(path.join(work, 'pha.f32')).slice();
    const pha = diff(out.pha.dataSync(), ortPha, 1e-3);
    const states = STATE.map((r) => diff(out[`${r}o`].dataSync(), readF32(path.join(work, `${r}o.f32`))).max);
    const self = diff(ortPha, readF32(path.join(plainDir, 'pha.f32'))).max;
    worst = Math.max(worst, pha.max);
    worstSelf = Math.max(worstSelf, self);
    console.log(
      `${String(k).padStart(5)}  ${pha.max.toExponential(2)}   ${pha.mean.toExponential(2)}  ` +
        `${String(pha.above).padStart(8)}  ` +
        states.map((s) => s.toExponential(2)).join('  ') +
        `  ${self.toExponential(2)}` +
        `  ${tfTime.toFixed(1).padStart(6)}  ${ortTime.toFixed(1).padStart(5)}`,
    );

    for (const r of STATE) tfState[r].dispose();
    tfState = Object.fromEntries(STATE.map((r) => [r, out[`${r}o`]]));
    for (const n of ['pha', 'fgr']) out[n].dispose();
    tf.dispose([src, feeds.downsample_ratio]);
  }
  for (const r of STATE) tfState[r].dispose();
  fs.rmSync(work, { recursive: true, force: true });
  return { worst, worstSelf };
}

main().catch((e) => {
  console.error(`check_rvm: ${e.stack || e}`);
  process.exit(2);
});
