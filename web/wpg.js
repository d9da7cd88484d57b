// SPDX-License-Identifier: MIT
// WPG files in JavaScript, in the browser and in Node 18 or later: the filter
// module and the host library of the wpg tool compiled to WebAssembly
// (wpg-core.wasm), so a file is described, decoded and written exactly as
// `wpg info` and `wpg convert` do it, and fails with the same one-line
// reason. Nothing leaves the machine.
//
//   const wpg = await load();
//   wpg.info(bytes)     -> {width, height, depth, colours, xResolution, yResolution, bitmaps}
//                          ({drawing: true, bitmaps: 0} for a drawing)
//   wpg.decode(bytes)   -> {width, height, depth, palette: [[r, g, b], ...], indices}
//   wpg.toPng(bytes)    -> Promise of a Uint8Array: a PNG with a palette at the file's own depth
//   wpg.encode({width, height, palette, indices, depth}) -> Uint8Array: a WPG file
//   wpg.toSvg(bytes)    -> Promise of {svg, version, widthInches, heightInches}: a drawing as SVG
//                          (wpg-drawing.wasm, loaded the first time)
import createWpgCore from './wpg-core.mjs';
import { indexedPng } from './indexed-png.js';

// The words of web_calls.h's WebResult, in its order, and its two doubles.
const Field = {
  ok: 0, message: 1, width: 2, height: 3, depth: 4, colours: 5, xResolution: 6, yResolution: 7,
  bitmaps: 8, paletteCount: 9, palette: 10, data: 11, dataSize: 12, xDotsPerMetre: 13, yDotsPerMetre: 14,
  drawing: 15, drawingVersion: 16,
};
const DoubleAt = { widthInches: 72, heightInches: 80 };

// How wpgDecode hands over the rows (web_entries.cpp's RowLayout).
const OneIndexAByte = 0;
const PngRows = 1;

function isNode() {
  return typeof process === 'object' && typeof process.versions?.node === 'string';
}

// A .wasm from beside this file: read from disk in Node, fetched from the
// page's own origin in a browser.
async function binaryOf(name) {
  const url = new URL(name, import.meta.url);
  if (isNode()) {
    const fs = await import('node:fs/promises');
    return fs.readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`cannot load ${url}: ${response.status} ${response.statusText}`);
  return response.arrayBuffer();
}

function bytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('a WPG file is given as a Uint8Array or an ArrayBuffer');
}

// One of the WebAssembly programs, and the calls of its entries.
async function program(factory, wasmName) {
  const core = await factory({ wasmBinary: await binaryOf(wasmName) });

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

  function utf8(address) {
    const end = core.HEAPU8.indexOf(0, address);
    return new TextDecoder().decode(core.HEAPU8.subarray(address, end));
  }

  // Runs an entry and reads its record with `read(result)`; a failure is
  // thrown with its reason.
  function call(entry, read) {
    const handle = entry();
    if (handle === 0) throw new Error('out of memory');
    try {
      const record = core._wpgRecord(handle) >>> 0;
      const word = (name) => core.HEAP32[(record >> 2) + Field[name]];
      if (word('ok') !== 1) throw new Error(utf8(word('message') >>> 0));
      const copied = (name, size) => core.HEAPU8.slice(word(name) >>> 0, (word(name) >>> 0) + size);
      const number = (name) => core.HEAPF64[(record + DoubleAt[name]) >> 3];
      return read({ word, copied, number, data: () => copied('data', word('dataSize') >>> 0) });
    } finally {
      core._wpgRelease(handle);
    }
  }

  // The entry `name` on the file `input`, with further arguments.
  const onFile = (name, input, args, read) => {
    const bytes = bytesOf(input);
    return withBytes(bytes, (address) => call(() => core[name](address, bytes.length, ...args), read));
  };

  return { core, withBytes, call, onFile };
}

function paletteOf({ word, copied }) {
  const entries = copied('palette', word('paletteCount') * 3);
  return Array.from({ length: word('paletteCount') }, (_, i) => [entries[3 * i], entries[3 * i + 1], entries[3 * i + 2]]);
}

export async function load() {
  const core = await program(createWpgCore, 'wpg-core.wasm');
  let drawings = null;

  function info(input) {
    return core.onFile('_wpgDescribe', input, [], ({ word }) => (word('drawing') ? { drawing: true, bitmaps: 0 } : {
      width: word('width'),
      height: word('height'),
      depth: word('depth'),
      colours: word('colours') < 0 ? null : word('colours'),
      xResolution: word('xResolution'),
      yResolution: word('yResolution'),
      bitmaps: word('bitmaps'),
    }));
  }

  function decode(input, { frame = 0 } = {}) {
    return core.onFile('_wpgDecode', input, [frame, OneIndexAByte], (result) => ({
      width: result.word('width'),
      height: result.word('height'),
      depth: result.word('depth'),
      palette: paletteOf(result),
      indices: result.data(),
    }));
  }

  async function toPng(input, { frame = 0 } = {}) {
    const image = core.onFile('_wpgDecode', input, [frame, PngRows], (result) => ({
      width: result.word('width'),
      height: result.word('height'),
      depth: result.word('depth'),
      palette: paletteOf(result),
      rows: result.data(),
      dotsPerMetre: [result.word('xDotsPerMetre') >>> 0, result.word('yDotsPerMetre') >>> 0],
    }));
    return indexedPng(image);
  }

  // `palette`: 1 to 256 entries of [r, g, b]; `indices`: one a pixel, rows
  // top first; `depth` 1, 4 or 8, or left out for the least that holds the
  // palette, as `wpg convert` picks it; the resolution in dots per inch.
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
    return core.withBytes(colours, (paletteAddress) => core.withBytes(pixels, (indexAddress) => core.call(
      () => core.core._wpgEncode(width, height, depth, paletteAddress, palette.length, indexAddress, xResolution,
        yResolution),
      (result) => result.data(),
    )));
  }

  async function toSvg(input) {
    if (drawings === null) {
      drawings = import('./wpg-drawing.mjs').then((module) => program(module.default, 'wpg-drawing.wasm'));
    }
    return (await drawings).onFile('_wpgSvg', input, [], (result) => ({
      svg: new TextDecoder().decode(result.data()),
      version: result.word('drawingVersion'),
      widthInches: result.number('widthInches'),
      heightInches: result.number('heightInches'),
    }));
  }

  return { info, decode, toPng, encode, toSvg };
}
