// SPDX-License-Identifier: MIT
// The page: each file given (through #files or dropped anywhere) becomes a
// figure. A WPG file shows its first bitmap on a canvas, one canvas pixel an
// image pixel, with a PNG to save, or its drawing as SVG; a PNG of up to 256
// colours is offered back as a WPG file. Everything happens in this page,
// through wpg.js in the page's worker (page-worker.js), so that the page
// answers while a file is decoded.
import { isPng } from './indexed-png.js';

const MaxColours = 256;

// The worker's calls, each a promise of its value or of its failure.
const worker = new Worker(new URL('./page-worker.js', import.meta.url), { type: 'module' });
const pending = new Map();
let nextCall = 0;
worker.addEventListener('message', ({ data: { id, value, error } }) => {
  if (!pending.has(id)) return;  // failed already, when the worker stopped
  const { resolve, reject } = pending.get(id);
  pending.delete(id);
  if (error === undefined) resolve(value);
  else reject(new Error(error));
});
// A worker that cannot start (its script or wpg.js fails to load) answers
// no call: each call waiting and each later one fails with that reason, so
// that the page says so instead of reading the file for ever.
let stopped = null;
worker.addEventListener('error', (event) => {
  event.preventDefault();
  stopped = new Error(`the page's worker stopped: ${event.message || 'its script could not be loaded'}`);
  for (const { reject } of pending.values()) reject(stopped);
  pending.clear();
});
function inWorker(call, ...args) {
  if (stopped !== null) return Promise.reject(stopped);
  const id = nextCall++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    worker.postMessage({ id, call, args });
  });
}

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

// Small images are shown a whole number of times larger, so that they can
// be seen; the canvas keeps one pixel an image pixel.
const ShownSize = 192;

function shownLarger(canvas) {
  const scale = Math.max(1, Math.min(4, Math.floor(ShownSize / Math.max(canvas.width, canvas.height))));
  canvas.style.width = `${canvas.width * scale}px`;
  return canvas;
}

function canvasOf({ width, height, rgba }) {
  const canvas = element('canvas', { width, height });
  canvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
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
async function bitmapOf(name, bytes, index) {
  const image = await inWorker('bitmap', bytes, index);
  const { png } = image;
  const fileName = renamed(name, index === 0 ? '.png' : `-${index}.png`);
  const link = saveLink('save-png', png, 'image/png', fileName, `Save ${fileName}`);
  link.dataset.frame = index;
  return { canvas: canvasOf(image), saves: element('p', { className: 'saves' }, [link]) };
}

async function showWpg(figure, name, bytes) {
  const info = await inWorker('describe', bytes);
  if (info.drawing) return showDrawing(figure, name, bytes);
  if (info.bitmaps === 1) {
    const { canvas, saves } = await bitmapOf(name, bytes, 0);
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
      const { canvas, saves } = await bitmapOf(name, bytes, index);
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
  const { svg, widthInches, heightInches } = await inWorker('drawing', bytes);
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
  const { canvas, rgba } = await pngPixels(bytes);
  const image = indexed(rgba, canvas.width, canvas.height);
  if (image === null) {
    throw new Error(`a PNG image of more than ${MaxColours} colours: a WPG file holds at most ${MaxColours}`);
  }
  const file = await inWorker('encode', image);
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
