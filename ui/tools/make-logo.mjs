// Draws the product logo, a teal rounded square with a white sound-wave
// mark, as an 880 x 880 8-bit RGBA PNG:  node tools/make-logo.mjs [OUT]
// Writes public/vocarin-logo.png by default. Node's own zlib only.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";

const size = 880;
const out = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "public", "vocarin-logo.png");

// Coverage of a rounded rectangle at a pixel centre, with one pixel of
// soft edge so the shape is smooth when scaled down.
function roundedRect(x, y, left, top, right, bottom, radius) {
  const cx = Math.min(Math.max(x, left + radius), right - radius);
  const cy = Math.min(Math.max(y, top + radius), bottom - radius);
  const distance = Math.hypot(x - cx, y - cy) - radius;
  const outside = Math.max(left - x, x - right, top - y, y - bottom);
  const d = Math.max(distance, outside > 0 ? outside : Math.min(distance, outside));
  return Math.min(1, Math.max(0, 0.5 - d));
}

// Five vertical bars of a voice level meter, symmetric about the centre.
const bars = [0.3, 0.58, 0.82, 0.58, 0.3];
const barWidth = 72;
const gap = 44;
const totalWidth = bars.length * barWidth + (bars.length - 1) * gap;

function mark(x, y) {
  let cover = 0;
  bars.forEach((height, i) => {
    const left = (size - totalWidth) / 2 + i * (barWidth + gap);
    const half = (height * size) / 2;
    cover = Math.max(cover, roundedRect(x, y, left, size / 2 - half, left + barWidth, size / 2 + half, barWidth / 2));
  });
  return cover;
}

const teal = [0x0d, 0x94, 0x88];
const rowBytes = 1 + size * 4;
const raw = Buffer.alloc(rowBytes * size);
for (let y = 0; y < size; y++) {
  raw[y * rowBytes] = 0; // filter: none
  for (let x = 0; x < size; x++) {
    const px = x + 0.5;
    const py = y + 0.5;
    const square = roundedRect(px, py, 0, 0, size, size, 196);
    const white = mark(px, py);
    const o = y * rowBytes + 1 + x * 4;
    for (let c = 0; c < 3; c++) raw[o + c] = Math.round(teal[c] + (255 - teal[c]) * white);
    raw[o + 3] = Math.round(255 * square);
  }
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header[8] = 8; // bit depth
header[9] = 6; // colour type: RGBA
header[10] = 0; // compression
header[11] = 0; // filter method
header[12] = 0; // no interlace

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", header),
  chunk("IDAT", deflateSync(raw, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
writeFileSync(out, png);
console.log(`${out}: ${png.length} bytes`);
