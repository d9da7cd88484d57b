// SPDX-License-Identifier: MIT
// The page: each file given (through #files or dropped anywhere) becomes a
// figure. A WPG file shows its first bitmap on a canvas, one canvas pixel an
// image pixel, with a PNG to save, or its drawing as SVG; a PNG of up to 256
// colours is offered back as a WPG file. Everything happens in this page,
// through wpg.js.
import { load } from './wpg.js';
import { isPng } from './indexed-png.js';

const MaxColours = 256;
// The depth of a bitmap whose pixels are red, green and blue bytes.
const RgbDepth = 24;
const wpgReady = load();

const results = document.getElementById('results');
const status = document.getElementById('status');

function element(tag, properties = {}, children = []) {
  const node = Object.assign(document.createElement(tag), properties);
  node.append(...children);
  return node;
}

function plural(count, one, many) {
  return `${count.toLocaleString('en')} ${count === 1 ? one : many}`;
}

// "file.wpg" -> "file.png"; a name without an extension gets one.
function renamed(name, extension) {
  const dot = name.lastIndexOf('.');
  return (dot > 0 ? name.slice(0, dot) : name) + extension;
}

function saveLink(className, bytes, type, fileName, text) {
  const href = URL.createObjectURL(new Blob([bytes], { type }));
  return element('a', { className, href, download: fileName, textContent: text });
}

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
  return new ImageData(new Uint8ClampedArray(pixels.buffer), width, height);
}

// Small images are shown a whole number of times larger, so that they can
// be seen; the canvas keeps one pixel an image pixel.
const ShownSize = 192;

function shownLarger(canvas) {
  const scale = Math.max(1, Math.min(4, Math.floor(ShownSize / Math.max(canvas.width, canvas.height))));
  canvas.style.width = `${canvas.width * scale}px`;
  return canvas;
}

function canvasOf(image) {
  const canvas = element('canvas', { width: image.width, height: image.height });
  canvas.getContext('2d').putImageData(rgbaOf(image), 0, 0);
  return shownLarger(canvas);
}

function caption(name, details) {
  return element('figcaption', {}, [
    element('span', { className: 'name', textContent: name }),
    element('span', { className: 'details', textContent: details }),
  ]);
}

function describe({ width, height, depth, colours }) {
  const parts = [`${width.toLocaleString('en')} × ${height.toLocaleString('en')} pixels`, plural(depth, 'bit', 'bits')];
  if (depth !== 24) parts.push(colours ? plural(colours, 'colour', 'colours') : 'no colour map');
  return parts.join(', ');
}

// Bitmap `index` of the file, decoded once: its canvas and the PNG to save.
// A file of several bitmaps names the PNG of each after the first as the
// tool's --frame all does ("name-1.png").
async function bitmapOf(wpg, name, bytes, index) {
  const image = wpg.decodeRows(bytes, { frame: index });
  const png = await wpg.pngOf(image);
  const fileName = renamed(name, index === 0 ? '.png' : `-${index}.png`);
  const link = saveLink('save-png', png, 'image/png', fileName, `Save ${fileName}`);
  link.dataset.frame = index;
  return { canvas: canvasOf(image), saves: element('p', { className: 'saves' }, [link]) };
}

async function showWpg(figure, name, bytes) {
  const wpg = await wpgReady;
  const info = wpg.info(bytes);
  if (info.drawing) return showDrawing(figure, name, bytes);
  if (info.bitmaps === 1) {
    const { canvas, saves } = await bitmapOf(wpg, name, bytes, 0);
    figure.append(canvas, caption(name, describe(info)), saves);
    return;
  }
  // Each bitmap of several in a part of its own; one that cannot be read says why.
  const parts = [];
  let firstError = null;
  for (const [index, frame] of info.frames.entries()) {
    const part = element('div', { className: 'bitmap' });
    const heading = element('p', { className: 'details', textContent: `Bitmap ${index}: ${describe(frame)}` });
    try {
      const { canvas, saves } = await bitmapOf(wpg, name, bytes, index);
      part.append(canvas, heading, saves);
    } catch (error) {
      firstError ??= error;
      part.append(heading, element('p', { className: 'wpg-error', textContent: error.message }));
    }
    parts.push(part);
  }
  if (!parts.some((part) => part.querySelector('canvas'))) throw firstError;
  figure.append(caption(name, `${info.bitmaps.toLocaleString('en')} bitmaps`), ...parts);
}

// A drawing as the SVG that `wpg convert` writes, shown as an image (which
// runs nothing) and offered to save.
async function showDrawing(figure, name, bytes) {
  const wpg = await wpgReady;
  const { svg, widthInches, heightInches } = await wpg.toSvg(bytes);
  const file = new Blob([svg], { type: 'image/svg+xml' });
  const image = element('img', { src: URL.createObjectURL(file), alt: `The drawing of ${name}`, className: 'drawing' });
  await image.decode();
  const inches = (value) => value.toLocaleString('en', { maximumFractionDigits: 2 });
  figure.append(image, caption(name, `a drawing, ${inches(widthInches)} × ${inches(heightInches)} inches`),
    element('p', { className: 'saves' }, [
      saveLink('save-svg', svg, 'image/svg+xml', renamed(name, '.svg'), `Save ${renamed(name, '.svg')}`),
    ]));
}

// The browser decodes the PNG; pixels that are not opaque are laid over
// white, as the wpg tool does, and the colours are counted.
async function pngPixels(bytes) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }),
    { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  const canvas = element('canvas', { width: bitmap.width, height: bitmap.height });
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  return { canvas, rgba: context.getImageData(0, 0, bitmap.width, bitmap.height).data };
}

const overWhite = (value, alpha) => Math.floor((value * alpha + 255 * (255 - alpha) + 127) / 255);

function indexed(rgba, width, height) {
  const indices = new Uint8Array(width * height);
  const found = new Map();
  const palette = [];
  for (let i = 0; i < indices.length; i++) {
    const a = rgba[4 * i + 3];
    const rgb = [0, 1, 2].map((c) => overWhite(rgba[4 * i + c], a));
    const key = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
    let index = found.get(key);
    if (index === undefined) {
      if (palette.length === MaxColours) return null;
      index = palette.length;
      found.set(key, index);
      palette.push(rgb);
    }
    indices[i] = index;
  }
  return { width, height, palette, indices };
}

async function showPng(figure, name, bytes) {
  const wpg = await wpgReady;
  const { canvas, rgba } = await pngPixels(bytes);
  const image = indexed(rgba, canvas.width, canvas.height);
  if (image === null) {
    throw new Error(`a PNG image of more than ${MaxColours} colours: a WPG file holds at most ${MaxColours}`);
  }
  const file = wpg.encode(image);
  const details = `${canvas.width.toLocaleString('en')} × ${canvas.height.toLocaleString('en')} pixels, `
    + `PNG, ${plural(image.palette.length, 'colour', 'colours')}`;
  figure.append(shownLarger(canvas), caption(name, details), element('p', { className: 'saves' }, [
    saveLink('save-wpg', file, 'image/x-wpg', renamed(name, '.wpg'), `Save ${renamed(name, '.wpg')}`),
  ]));
}

async function open(file) {
  const figure = element('figure', { className: 'wpg-file' });
  figure.dataset.name = file.name;
  figure.dataset.status = 'loading';
  results.append(figure);
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    await (isPng(bytes) ? showPng(figure, file.name, bytes) : showWpg(figure, file.name, bytes));
    figure.dataset.status = 'ready';
  } catch (error) {
    figure.replaceChildren(caption(file.name, ''), element('p', { className: 'wpg-error', textContent: error.message }));
    figure.dataset.status = 'error';
  }
}

async function openAll(files) {
  const list = [...files];
  if (list.length === 0) return;
  status.textContent = `Opening ${plural(list.length, 'file', 'files')}…`;
  for (const file of list) await open(file);
  const failed = results.querySelectorAll('figure[data-status="error"]').length;
  status.textContent = `${plural(results.children.length, 'file', 'files')} opened`
    + (failed ? `; ${failed.toLocaleString('en')} of them could not be read` : '');
}

document.getElementById('files').addEventListener('change', (event) => {
  openAll(event.target.files).finally(() => { event.target.value = ''; });
});

// Drop anywhere: the page takes the files and never lets the browser open them itself.
let dragDepth = 0;
window.addEventListener('dragenter', (event) => {
  event.preventDefault();
  dragDepth++;
  document.body.classList.add('dragging');
});
window.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) document.body.classList.remove('dragging');
});
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => {
  event.preventDefault();
  dragDepth = 0;
  document.body.classList.remove('dragging');
  openAll(event.dataTransfer.files);
});
