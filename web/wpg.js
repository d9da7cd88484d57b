// SPDX-License-Identifier: MIT
// WPG files in JavaScript, in the browser and in Node 18 or later: the filter
// module and the host library of the wpg tool compiled to WebAssembly
// (wpg-core.wasm), so a file is described, decoded and written exactly as
// `wpg info` and `wpg convert` do it, and fails with the same one-line
// reason. Nothing leaves the machine.
//
//   const wpg = await load();
//   wpg.info(bytes)     -> {width, height, depth, colours, xResolution, yResolution, bitmaps, frames}
//                          ({drawing: true, bitmaps: 0} for a drawing)
//   wpg.decode(bytes, {frame}) -> {width, height, depth, palette: [[r, g, b], ...], indices}
//                          (at 24 bits {width, height, depth, rgb})
//   wpg.toPng(bytes, {frame})  -> Promise of a Uint8Array: a PNG with a palette at the bitmap's own depth
//   wpg.decodeRows(bytes, {frame}) -> {width, height, depth, palette, rows, dotsPerMetre}: the PNG's rows
//   wpg.pngOf(decodeRows's image)  -> Promise of a Uint8Array: its PNG, as toPng gives it
//   wpg.encode({width, height, palette, indices, depth}) -> Uint8Array: a WPG file
//   wpg.toSvg(bytes)    -> Promise of {svg, version, widthInches, heightInches}: a drawing as SVG
//                          (wpg-drawing.wasm, loaded the first time)
import createWpgCore from './wpg-core.mjs';
import { indexedPng } from './indexed-png.js';

// The words of web_calls.h's WebResult, in its order, and its two doubles.
const Field = {
  ok: 0, message: 1, width: 2, height: 3, depth: 4, colours: 5, xResolution: 6, yResolution: 7,
  bitmaps: 8, paletteCount: 9, palette: 10, data: 11, dataSize: 12, xDotsPerMetre: 13, yDotsPerMetre: 14,
  drawing: 15, drawingVersion: 16, resolutionKnown: 17,
};
const DoubleAt = { widthInches: 72, heightInches: 80 };

// How wpgDecode hands over the rows (web_entries.cpp's RowLayout).
const OneIndexAByte = 0;
const PngRows = 1;

// The depth of a bitmap whose pixels are red, green and blue bytes.
const RgbDepth = 24;

// Each bitmap's words in wpgDescribe's data (web_entries.cpp's appendFrame).
const FrameWords = ['width', 'height', 'depth', 'colours', 'xResolution', 'yResolution', 'resolutionKnown', 'loadable'];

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

function frameNumber(frame) {
  if (!Number.isInteger(frame) || frame < 0) throw new RangeError(`a bitmap is numbered from 0, not ${frame}`);
  return frame;
}

function resolutionOf(word, x, y) {
  return word('resolutionKnown') ? [word(x) >>> 0, word(y) >>> 0] : [null, null];
}

// wpgDescribe's list of bitmaps.
function framesOf(data) {
  const words = new Int32Array(data.buffer, data.byteOffset, data.byteLength / 4);
  const frames = [];
  for (let at = 0; at + FrameWords.length <= words.length; at += FrameWords.length) {
    const frame = Object.fromEntries(FrameWords.map((name, i) => [name, words[at + i]]));
    const known = frame.resolutionKnown === 1;
    frames.push({
      width: frame.width,
      height: frame.height,
      depth: frame.depth,
      colours: frame.colours < 0 ? null : frame.colours,
      xResolution: known ? frame.xResolution : null,
      yResolution: known ? frame.yResolution : null,
      loadable: frame.loadable === 1,
    });
  }
  return frames;
}

function paletteOf({ word, copied }) {
  const entries = copied('palette', word('paletteCount') * 3);
  return Array.from({ length: word('paletteCount') }, (_, i) => [entries[3 * i], entries[3 * i + 1], entries[3 * i + 2]]);
}

export async function load() {
  const core = await program(createWpgCore, 'wpg-core.wasm');
  let drawings = null;

  // The first bitmap as `wpg info` tells it, how many the file holds, and
  // each of them (`frames`).
  function info(input) {
    return core.onFile('_wpgDescribe', input, [], (result) => {
      const { word } = result;
      if (word('drawing')) return { drawing: true, bitmaps: 0 };
      const [xResolution, yResolution] = resolutionOf(word, 'xResolution', 'yResolution');
      return {
        width: word('width'),
        height: word('height'),
        depth: word('depth'),
        colours: word('colours') < 0 ? null : word('colours'),
        xResolution,
        yResolution,
        bitmaps: word('bitmaps'),
        frames: framesOf(result.data()),
      };
    });
  }

  // A 24-bit bitmap (version 2) has no palette: its pixels come as `rgb`,
  // three bytes each.
  function decode(input, { frame = 0 } = {}) {
    return core.onFile('_wpgDecode', input, [frameNumber(frame), OneIndexAByte], (result) => {
      const depth = result.word('depth');
      const image = { width: result.word('width'), height: result.word('height'), depth };
      if (depth === RgbDepth) return { ...image, palette: null, indices: null, rgb: result.data() };
      return { ...image, palette: paletteOf(result), indices: result.data() };
    });
  }

  // The rows as a PNG holds them, for pngOf: each a filter byte of 0 and
  // the packed indices at the bitmap's depth (or red, green and blue).
  function decodeRows(input, { frame = 0 } = {}) {
    return core.onFile('_wpgDecode', input, [frameNumber(frame), PngRows], (result) => ({
      width: result.word('width'),
      height: result.word('height'),
      depth: result.word('depth'),
      palette: result.word('depth') === RgbDepth ? null : paletteOf(result),
      rows: result.data(),
      dotsPerMetre: result.word('resolutionKnown')
        ? [result.word('xDotsPerMetre') >>> 0, result.word('yDotsPerMetre') >>> 0] : null,
    }));
  }

  const pngOf = (rows) => indexedPng(rows);

  async function toPng(input, options) {
    return pngOf(decodeRows(input, options));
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

  return { info, decode, decodeRows, pngOf, toPng, encode, toSvg };
}
