// Generates lumeno-orbita.ico: the application's icon, a planet crossed by a tilted orbit with a
// small satellite on it, drawn at each of the ten sizes the shell asks for (16 to 256 pixels)
// and stored as PNG images (8-bit RGBA) in one ICO file.
//
//   node tools/icon/make-icon.mjs OUTPUT.ico
//
// Every size is rendered from the same vector description (not scaled down from the largest),
// with 8 x 8 samples per pixel. The output depends only on this script and the zlib in Node,
// so running it again gives the same bytes; the committed page/lumeno-orbita.ico is checked
// against it by a test.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

export const kSizes = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256];
const kSamples = 8;

// Scene, in units of the icon's side (0..1, y down).
const kCenter = [0.5, 0.5];
const kPlanetRadius = 0.3;
const kOrbitA = 0.47;          // orbit ellipse, semi-axes before rotation
const kOrbitB = 0.16;
const kOrbitTilt = -0.42;      // radians
const kOrbitWidth = 0.05;
const kSatelliteAngle = 0.55;  // parameter angle on the orbit (front half)
const kSatelliteRadius = 0.075;

const lerp = (a, b, t) => a + (b - a) * t;
const mix = (c0, c1, t) => [lerp(c0[0], c1[0], t), lerp(c0[1], c1[1], t), lerp(c0[2], c1[2], t)];
const clamp01 = (v) => Math.min(1, Math.max(0, v));

const cos = Math.cos(kOrbitTilt);
const sin = Math.sin(kOrbitTilt);
const toOrbit = (x, y) => {
  const dx = x - kCenter[0];
  const dy = y - kCenter[1];
  return [dx * cos + dy * sin, -dx * sin + dy * cos];
};
const satellite = (() => {
  const lx = kOrbitA * Math.cos(kSatelliteAngle);
  const ly = kOrbitB * Math.sin(kSatelliteAngle);
  return [kCenter[0] + lx * cos - ly * sin, kCenter[1] + lx * sin + ly * cos];
})();

// The colour (RGB 0..1) and opacity of the scene at one point, front to back.
function sample(x, y) {
  const [ox, oy] = toOrbit(x, y);
  // Distance to the orbit ellipse, first order: |f| / |grad f|.
  const f = (ox * ox) / (kOrbitA * kOrbitA) + (oy * oy) / (kOrbitB * kOrbitB) - 1;
  const gx = (2 * ox) / (kOrbitA * kOrbitA);
  const gy = (2 * oy) / (kOrbitB * kOrbitB);
  const onOrbit = Math.abs(f) / Math.hypot(gx, gy) <= kOrbitWidth / 2;
  const orbitColour = mix([1.0, 0.78, 0.36], [1.0, 0.45, 0.62], clamp01((ox / kOrbitA + 1) / 2));

  const sd = Math.hypot(x - satellite[0], y - satellite[1]);
  if (sd <= kSatelliteRadius)
    return [mix([1, 1, 1], [0.75, 0.95, 1], sd / kSatelliteRadius), 1];
  if (onOrbit && oy >= 0)  // the near half of the orbit passes in front of the planet
    return [orbitColour, 1];

  const px = x - kCenter[0];
  const py = y - kCenter[1];
  const pd = Math.hypot(px, py);
  if (pd <= kPlanetRadius) {
    // Lit from the upper left: a cyan highlight fading into violet, darker at the rim.
    const light = clamp01(Math.hypot(px + 0.12, py + 0.14) / (kPlanetRadius * 1.55));
    let c = mix([0.55, 0.93, 1.0], [0.36, 0.2, 0.86], light);
    const rim = clamp01((pd / kPlanetRadius - 0.82) / 0.18);
    c = mix(c, [0.16, 0.08, 0.42], rim * 0.55);
    // Two soft bands across the planet.
    const band = Math.sin((py + px * 0.35) * 34);
    if (band > 0.82)
      c = mix(c, [0.9, 0.97, 1.0], 0.18);
    return [c, 1];
  }
  if (onOrbit)
    return [orbitColour, 1];
  return [[0, 0, 0], 0];
}

// RGBA pixels (non-premultiplied) of the icon at `size` pixels.
export function render(size) {
  const out = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; ++py) {
    for (let px = 0; px < size; ++px) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < kSamples; ++sy) {
        for (let sx = 0; sx < kSamples; ++sx) {
          const [c, alpha] = sample((px + (sx + 0.5) / kSamples) / size,
                                    (py + (sy + 0.5) / kSamples) / size);
          r += c[0] * alpha;
          g += c[1] * alpha;
          b += c[2] * alpha;
          a += alpha;
        }
      }
      const o = (py * size + px) * 4;
      if (a > 0) {
        out[o] = Math.round((r / a) * 255);
        out[o + 1] = Math.round((g / a) * 255);
        out[o + 2] = Math.round((b / a) * 255);
      }
      out[o + 3] = Math.round((a / (kSamples * kSamples)) * 255);
    }
  }
  return out;
}

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k)
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf)
    c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A PNG file: 8-bit RGBA, no interlace, each row with the filter that compresses it best
// (the smallest sum of absolute values, the usual heuristic).
export function encodePng(size, rgba) {
  const stride = size * 4;
  const rows = [];
  for (let y = 0; y < size; ++y) {
    const cur = rgba.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? rgba.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    let best = null;
    for (let filter = 0; filter < 5; ++filter) {
      const row = Buffer.alloc(stride + 1);
      row[0] = filter;
      for (let i = 0; i < stride; ++i) {
        const a = i >= 4 ? cur[i - 4] : 0;
        const b = prev[i];
        const c = i >= 4 ? prev[i - 4] : 0;
        let pred = 0;
        if (filter === 1) pred = a;
        else if (filter === 2) pred = b;
        else if (filter === 3) pred = (a + b) >> 1;
        else if (filter === 4) {
          const p = a + b - c;
          const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        row[i + 1] = (cur[i] - pred) & 0xff;
      }
      let cost = 0;
      for (let i = 1; i < row.length; ++i)
        cost += row[i] < 128 ? row[i] : 256 - row[i];
      if (!best || cost < best.cost)
        best = { row, cost };
    }
    rows.push(best.row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // filtering per row
  ihdr[12] = 0;  // no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ICONDIR (reserved 0, type 1, count), one 16-byte ICONDIRENTRY per image (width and height,
// 0 meaning 256; no palette; colour planes 0; 32 bits per pixel; size; offset), then the images
// in the same order without gaps.
export function encodeIco(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const e = 6 + 16 * i;
    header[e] = size >= 256 ? 0 : size;
    header[e + 1] = size >= 256 ? 0 : size;
    header[e + 2] = 0;
    header[e + 3] = 0;
    header.writeUInt16LE(0, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(png.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.png)]);
}

const out = process.argv[2];
if (!out) {
  console.error('usage: node make-icon.mjs OUTPUT.ico');
  process.exit(2);
}
const images = kSizes.map((size) => ({ size, png: encodePng(size, render(size)) }));
writeFileSync(out, encodeIco(images));
console.log(`${out}: ${images.length} images, ` +
            `${images.reduce((n, i) => n + i.png.length, 6 + 16 * images.length)} bytes`);
