// SPDX-License-Identifier: MIT
// The page's reading and writing of files, in a worker of its own, so that
// a large or hostile file keeps the page answering while it is decoded.
// Each message {id, call, args} runs one of the calls below and answers
// {id, value} or {id, error: the reason}; the buffers of a value move to the
// page instead of being copied.
import { load } from './wpg.js';

// The depth of a bitmap whose pixels are red, green and blue bytes.
const RgbDepth = 24;

const wpgReady = load();

// RGBA for a canvas from PNG rows (decodeRows's): a filter byte, then the
// packed indices, looked up in the palette (indices past it are black, as
// in the file), or red, green and blue bytes.
function rgbaOf({ width, height, depth, palette, rows }) {
  const pixels = new Uint32Array(width * height);
  const rowBytes = 1 + Math.ceil((width * depth) / 8);
  if (depth === RgbDepth) {
    for (let y = 0; y < height; y++) {
      for (let x = 0, at = y * rowBytes + 1; x < width; x++, at += 3) {
        pixels[y * width + x] = (0xff << 24 | rows[at + 2] << 16 | rows[at + 1] << 8 | rows[at]) >>> 0;
      }
    }
  } else {
    const lookup = new Uint32Array(256).fill(0xff000000);
    palette.forEach(([r, g, b], i) => { lookup[i] = (0xff << 24 | b << 16 | g << 8 | r) >>> 0; });
    const perByte = 8 / depth;
    const mask = (1 << depth) - 1;
    for (let y = 0; y < height; y++) {
      const row = y * rowBytes + 1;
      for (let x = 0; x < width; x++) {
        const shift = 8 - depth * ((x % perByte) + 1);
        pixels[y * width + x] = lookup[(rows[row + Math.floor(x / perByte)] >> shift) & mask];
      }
    }
  }
  return pixels.buffer;
}

const calls = {
  describe: (wpg, bytes) => wpg.info(bytes),
  // Bitmap `frame`, decoded once: its canvas's pixels and its PNG.
  async bitmap(wpg, bytes, frame) {
    const image = wpg.decodeRows(bytes, { frame });
    const png = await wpg.pngOf(image);
    return { width: image.width, height: image.height, rgba: rgbaOf(image), png };
  },
  drawing: (wpg, bytes) => wpg.toSvg(bytes),
  encode: (wpg, image) => wpg.encode(image),
};

// The buffers a value holds at its top level or one level down.
function buffersOf(value) {
  const found = [];
  const add = (item) => {
    if (item instanceof ArrayBuffer) found.push(item);
    else if (ArrayBuffer.isView(item)) found.push(item.buffer);
  };
  add(value);
  if (value && typeof value === 'object') Object.values(value).forEach(add);
  return [...new Set(found)];
}

self.addEventListener('message', async ({ data: { id, call, args } }) => {
  try {
    const value = await calls[call](await wpgReady, ...args);
    self.postMessage({ id, value }, buffersOf(value));
  } catch (error) {
    self.postMessage({ id, error: error.message });
  }
});
