// SPDX-License-Identifier: MIT
// WPG files in JavaScript, in the browser and in Node 18 or later: the filter
// module and the host library of the wpg tool compiled to WebAssembly
// (wpg-core.wasm), so a file is described, decoded and written exactly as
// `wpg info` and `wpg convert` do it, and fails with the same one-line
// reason. Nothing leaves the machine.
//
//   const wpg = await load();
//   wpg.info(bytes)     -> {width, height, depth, colours, xResolution, yResolution, bitmaps}
//   wpg.decode(bytes)   -> {width, height, depth, palette: [[r, g, b], ...], indices}
//   wpg.toPng(bytes)    -> Uint8Array, a PNG with a palette at the file's own depth
//   wpg.encode({width, height, palette, indices, depth}) -> Uint8Array, a WPG file
import createWpgCore from './wpg-core.mjs';
import { indexedPng } from './indexed-png.js';

const CoreFile = new URL('wpg-core.wasm', import.meta.url);

// The words of web_entries.cpp's WebResult, in its order.
const Field = {
  ok: 0, message: 1, width: 2, height: 3, depth: 4, colours: 5, xResolution: 6, yResolution: 7,
  bitmaps: 8, paletteCount: 9, palette: 10, data: 11, dataSize: 12, xDotsPerMetre: 13, yDotsPerMetre: 14,
};

// How wpgDecode hands over the rows (web_entries.cpp's RowLayout).
const OneIndexAByte = 0;
const PngRows = 1;

function isNode() {
  return typeof process === 'object' && typeof process.versions?.node === 'string';
}

// wpg-core.wasm from beside this file: read from disk in Node, fetched from
// the page's own origin in a browser.
async function coreBinary() {
  if (isNode()) {
    const fs = await import('node:fs/promises');
    return fs.readFile(CoreFile);
  }
  const response = await fetch(CoreFile);
  if (!response.ok) throw new Error(`cannot load ${CoreFile}: ${response.status} ${response.statusText}`);
  return response.arrayBuffer();
}

function bytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('a WPG file is given as a Uint8Array or an ArrayBuffer');
}

export async function load() {
  const core = await createWpgCore({ wasmBinary: await coreBinary() });

  // Copies `bytes` into the program's memory for the length of `use(address)`.
  function withBytes(bytes, use) {
    const address = core._malloc(Math.max(bytes.length, 1));
    if (address === 0) throw new Error('out of memory');
    try {
      core.HEAPU8.set(bytes, address);
      return use(address);
    } finally {
      core._free(address);
    }
  }

  // Runs an entry and reads its record; a failure is thrown with its reason.
  function call(entry, read) {
    const handle = entry();
    if (handle === 0) throw new Error('out of memory');
    try {
      const base = core._wpgRecord(handle) >> 2;
      const word = (name) => core.HEAP32[base + Field[name]];
      if (word('ok') !== 1) throw new Error(utf8(word('message')));
      return read(word);
    } finally {
      core._wpgRelease(handle);
    }
  }

  function utf8(address) {
    const end = core.HEAPU8.indexOf(0, address);
    return new TextDecoder().decode(core.HEAPU8.subarray(address, end));
  }

  const copied = (word, address, size) => core.HEAPU8.slice(word(address) >>> 0, (word(address) >>> 0) + size);

  function paletteOf(word) {
    const entries = copied(word, 'palette', word('paletteCount') * 3);
    return Array.from({ length: word('paletteCount') }, (_, i) => [entries[3 * i], entries[3 * i + 1], entries[3 * i + 2]]);
  }

  function decodeAs(input, frame, layout, read) {
    const bytes = bytesOf(input);
    return withBytes(bytes, (address) => call(() => core._wpgDecode(address, bytes.length, frame, layout), read));
  }

  function info(input) {
    const bytes = bytesOf(input);
    return withBytes(bytes, (address) => call(() => core._wpgDescribe(address, bytes.length), (word) => ({
      width: word('width'),
      height: word('height'),
      depth: word('depth'),
      colours: word('colours') < 0 ? null : word('colours'),
      xResolution: word('xResolution'),
      yResolution: word('yResolution'),
      bitmaps: word('bitmaps'),
    })));
  }

  function decode(input, { frame = 0 } = {}) {
    return decodeAs(input, frame, OneIndexAByte, (word) => ({
      width: word('width'),
      height: word('height'),
      depth: word('depth'),
      palette: paletteOf(word),
      indices: copied(word, 'data', word('dataSize') >>> 0),
    }));
  }

  async function toPng(input, { frame = 0 } = {}) {
    const image = decodeAs(input, frame, PngRows, (word) => ({
      width: word('width'),
      height: word('height'),
      depth: word('depth'),
      palette: paletteOf(word),
      rows: copied(word, 'data', word('dataSize') >>> 0),
      dotsPerMetre: [word('xDotsPerMetre') >>> 0, word('yDotsPerMetre') >>> 0],
    }));
    return indexedPng(image);
  }

  // `palette`: 1 to 256 entries of [r, g, b]; `indices`: one a pixel, rows
  // top first; `depth` 1, 4 or 8, or left out for the least that holds the
  // palette, as `wpg convert` picks it.
  function encode({ width, height, palette, indices, depth = 0, xResolution = 0, yResolution = 0 }) {
    const pixels = bytesOf(indices);
    if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0) {
      throw new TypeError('width and height are whole numbers');
    }
    if (pixels.length !== width * height) {
      throw new RangeError(`${pixels.length} indices for ${width} x ${height} pixels`);
    }
    const colours = new Uint8Array(palette.length * 3);
    palette.forEach((rgb, i) => colours.set(rgb, 3 * i));
    return withBytes(colours, (paletteAddress) => withBytes(pixels, (indexAddress) => call(
      () => core._wpgEncode(width, height, depth, paletteAddress, palette.length, indexAddress, xResolution,
        yResolution),
      (word) => copied(word, 'data', word('dataSize') >>> 0),
    )));
  }

  return { info, decode, toPng, encode };
}
