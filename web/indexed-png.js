// SPDX-License-Identifier: MIT
// PNG files of a palette and packed indices (colour type 3 at 1, 2, 4 or 8
// bits), and of red, green and blue bytes for the 24-bit bitmaps of version 2
// files (colour type 2), deflated by the platform's own CompressionStream:
// the browser's, or Node's (18 and later). No codec is shipped.

const Signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const PaletteColourType = 3;
const RgbColourType = 2;
const RgbDepth = 24;

// Whether `bytes` begin as every PNG file does.
export function isPng(bytes) {
  return bytes.length >= Signature.length && Signature.every((byte, i) => bytes[i] === byte);
}

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes, crc = 0xffffffff) {
  for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return crc;
}

// One chunk: length, type, data, and the CRC of type and data.
function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, (crc32(out.subarray(4, 8 + data.length)) ^ 0xffffffff) >>> 0);
  return out;
}

function header(width, height, depth) {
  const data = new Uint8Array(13);
  const view = new DataView(data.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  data[8] = depth === RgbDepth ? 8 : depth;
  data[9] = depth === RgbDepth ? RgbColourType : PaletteColourType;
  // Compression, filter method and interlace: 0, deflate, adaptive filtering, none.
  return chunk('IHDR', data);
}

function physicalSize(xDotsPerMetre, yDotsPerMetre) {
  const data = new Uint8Array(9);
  const view = new DataView(data.buffer);
  view.setUint32(0, xDotsPerMetre);
  view.setUint32(4, yDotsPerMetre);
  data[8] = 1; // the unit is the metre
  return chunk('pHYs', data);
}

// The bytes as a zlib stream ('deflate' is zlib's format, which PNG wants).
async function deflated(bytes) {
  const compression = new CompressionStream('deflate');
  const writer = compression.writable.getWriter();
  writer.write(bytes);
  writer.close();
  return new Uint8Array(await new Response(compression.readable).arrayBuffer());
}

// `rows`: the image data before compression, each row a filter byte (0)
// and the row's indices packed at `depth` bits, the first in the high bits,
// or at depth 24 its pixels' red, green and blue. `palette`: entries of
// [r, g, b], none at depth 24. `dotsPerMetre`: [x, y], or null for none.
export async function indexedPng({ width, height, depth, palette, rows, dotsPerMetre = null }) {
  const parts = [Uint8Array.from(Signature), header(width, height, depth)];
  if (depth !== RgbDepth) {
    const colours = new Uint8Array(palette.length * 3);
    palette.forEach((rgb, i) => colours.set(rgb, 3 * i));
    parts.push(chunk('PLTE', colours));
  }
  if (dotsPerMetre) parts.push(physicalSize(dotsPerMetre[0], dotsPerMetre[1]));
  parts.push(chunk('IDAT', await deflated(rows)), chunk('IEND', new Uint8Array(0)));
  const png = new Uint8Array(parts.reduce((total, part) => total + part.length, 0));
  let at = 0;
  for (const part of parts) {
    png.set(part, at);
    at += part.length;
  }
  return png;
}
