// SPDX-License-Identifier: MIT
// PNG files read and written for the tests, through Node's zlib: what a
// palette PNG holds (depth, palette, one index a pixel, pHYs), and small
// truecolour files to hand the page.
import zlib from 'node:zlib';

const Signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// CRC-32 a bit at a time (Node's zlib.crc32 is too new for Node 18).
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunksOf(bytes) {
  const png = Buffer.from(bytes);
  if (!png.subarray(0, 8).equals(Signature)) throw new Error('not a PNG file');
  const chunks = [];
  for (let at = 8; at + 12 <= png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    const crc = png.readUInt32BE(at + 8 + length);
    if (crc32(png.subarray(at + 4, at + 8 + length)) !== crc) throw new Error(`bad CRC in ${type}`);
    chunks.push({ type, data });
    at += 12 + length;
  }
  return chunks;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The rows of the image data with their filters undone.
function unfiltered(raw, rowBytes, height, pixelBytes) {
  const rows = [];
  let previous = Buffer.alloc(rowBytes);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (rowBytes + 1)];
    const row = Buffer.from(raw.subarray(y * (rowBytes + 1) + 1, (y + 1) * (rowBytes + 1)));
    for (let x = 0; x < rowBytes; x++) {
      const left = x >= pixelBytes ? row[x - pixelBytes] : 0;
      const up = previous[x];
      const upLeft = x >= pixelBytes ? previous[x - pixelBytes] : 0;
      const add = [0, left, up, (left + up) >> 1, paeth(left, up, upLeft)][filter];
      row[x] = (row[x] + add) & 0xff;
    }
    rows.push(row);
    previous = row;
  }
  return rows;
}

// {width, height, depth, colourType, palette, indices, dotsPerMetre, raw}
// of a non-interlaced palette or truecolour PNG; `indices` one a pixel for a
// palette image, `rgb` three bytes a pixel for a truecolour one, `raw` the
// image data inflated, its filters not undone.
export function readPng(bytes) {
  const chunks = chunksOf(bytes);
  const ihdr = chunks.find((c) => c.type === 'IHDR').data;
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  const depth = ihdr[8];
  const colourType = ihdr[9];
  if (ihdr[12] !== 0) throw new Error('interlaced');
  const plte = chunks.find((c) => c.type === 'PLTE');
  const palette = [];
  if (plte) for (let i = 0; i < plte.data.length; i += 3) palette.push([plte.data[i], plte.data[i + 1], plte.data[i + 2]]);
  const phys = chunks.find((c) => c.type === 'pHYs');
  const dotsPerMetre = phys ? [phys.data.readUInt32BE(0), phys.data.readUInt32BE(4)] : null;
  const raw = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const samples = colourType === 2 ? 3 : 1;
  const rowBytes = Math.ceil((width * depth * samples) / 8);
  const rows = unfiltered(raw, rowBytes, height, Math.max(1, (depth * samples) >> 3));
  const image = { width, height, depth, colourType, palette, dotsPerMetre, raw };
  if (colourType === 2) {
    image.rgb = Buffer.concat(rows);
    return image;
  }
  const indices = new Uint8Array(width * height);
  const mask = (1 << depth) - 1;
  rows.forEach((row, y) => {
    for (let x = 0; x < width; x++) {
      const bit = x * depth;
      indices[y * width + x] = (row[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
    }
  });
  image.indices = indices;
  return image;
}

// The colour of every pixel, three bytes each, of a truecolour PNG or of a
// palette image (PNG or decoded), whose indices past the palette are black.
export function rgbOf({ palette, indices, rgb: colours }) {
  if (colours) return Buffer.from(colours);
  const rgb = Buffer.alloc(indices.length * 3);
  indices.forEach((index, i) => { if (index < palette.length) rgb.set(palette[index], 3 * i); });
  return rgb;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// A truecolour PNG of `rgb` (three bytes a pixel).
export function writeRgbPng(width, height, rgb) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) Buffer.from(rgb.subarray(y * width * 3, (y + 1) * width * 3)).copy(raw, y * (1 + width * 3) + 1);
  return Buffer.concat([Signature, chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
