// SPDX-License-Identifier: MIT
// The page in headless Chromium, over the DevTools protocol on loopback,
// served by a plain static server: files handed to #files or dropped on the
// page, their canvas pixels and save links checked against wpg.js in Node,
// PNG files offered back as WPG, no request outside the page's origin, the
// keyboard, 200 % zoom, and the README's screenshot taken.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBrowser } from './devtools.mjs';
import { readPng, rgbOf, writeRgbPng } from './png_file.mjs';
import { serveSite } from './static_server.mjs';
import {
  loadWpg, repo, runTool, sampleFiles, scratchDir, siteDir,
} from './web_support.mjs';

const wpg = await loadWpg();
const scratch = scratchDir();
let server;
let browser;
let page;
const requested = [];
// The next worker the page starts, once it has started.
let workerStarted = () => {};
const nextWorker = () => new Promise((resolve) => { workerStarted = resolve; });

// What the page shows of each file: its figure, the canvas's pixels, the
// bytes behind each save link.
const figures = `Promise.all([...document.querySelectorAll('figure.wpg-file')].map(async (figure) => {
  const base64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const drawing = figure.querySelector('img.drawing');
  return {
    name: figure.dataset.name,
    status: figure.dataset.status,
    errors: [...figure.querySelectorAll('.wpg-error')].map((e) => e.textContent),
    text: figure.textContent,
    drawn: drawing ? drawing.complete && drawing.naturalWidth > 0 : null,
    canvases: [...figure.querySelectorAll('canvas')].map((canvas) => ({ width: canvas.width, height: canvas.height,
      rgba: base64(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data) })),
    links: await Promise.all([...figure.querySelectorAll('a.save-png, a.save-wpg, a.save-svg')].map(async (link) => ({
      kind: link.className, download: link.download, href: link.href, frame: link.dataset.frame ?? null,
      bytes: base64(new Uint8Array(await (await fetch(link.href)).arrayBuffer())) }))),
  };
}))`;

async function clearResults() {
  await page.evaluate("document.getElementById('results').replaceChildren(), true");
}

async function giveFiles(files) {
  const { root } = await page.send('DOM.getDocument');
  const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#files' });
  await page.send('DOM.setFileInputFiles', { nodeId, files });
  return settled(files.length);
}

async function settled(count) {
  await page.until(`document.querySelectorAll('figure.wpg-file').length === ${count}
    && !document.querySelector('figure.wpg-file[data-status="loading"]')`);
  return page.evaluate(figures);
}

function rgbaOfRgb(rgb) {
  const rgba = Buffer.alloc((rgb.length / 3) * 4, 255);
  for (let i = 0; i < rgb.length / 3; i++) rgb.copy(rgba, 4 * i, 3 * i, 3 * i + 3);
  return rgba;
}

before(async () => {
  server = await serveSite(siteDir);
  browser = await startBrowser({ width: 1100, height: 760 });
  page = browser.page;
  const recordRequests = (method, params) => {
    if (method === 'Network.requestWillBeSent') requested.push(params.request.url);
  };
  page.on(recordRequests);
  // Each worker's requests are recorded as the page's, and its calls
  // counted from its start.
  await page.onWorkers(async (worker) => {
    worker.on(recordRequests);
    await worker.send('Network.enable');
    await worker.send('Profiler.enable');
    await worker.send('Profiler.startPreciseCoverage', { callCount: true, detailed: false });
    workerStarted(worker);
  });
  await page.send('Network.enable');
  await page.send('Page.enable');
  await page.send('DOM.enable');
  await page.send('Page.navigate', { url: `${server.origin}/index.html` });
  await page.until("document.readyState === 'complete' && document.getElementById('files') !== null");
});

after(async () => {
  await browser?.close();
  await server?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});

describe('the page', () => {
  test('shows each WPG file given to #files: each bitmap at its own size with its PNG to save, a drawing with its SVG', async () => {
    await clearResults();
    const files = sampleFiles();
    const shown = await giveFiles(files);
    assert.deepEqual(shown.map((f) => f.name), files.map((f) => path.basename(f)));
    for (const [i, figure] of shown.entries()) {
      const bytes = fs.readFileSync(files[i]);
      let info;
      try {
        info = wpg.info(bytes);
      } catch (error) {
        assert.deepEqual([figure.status, figure.errors], ['error', [error.message]], figure.name);
        continue;
      }
      if (info.drawing) {
        assert.equal(figure.status, 'ready', `${figure.name}: ${figure.errors}`);
        assert.deepEqual(figure.links.map((l) => [l.kind, l.download]), [['save-svg', figure.name.replace(/\.wpg$/, '.svg')]]);
        assert.equal(Buffer.from(figure.links[0].bytes, 'base64').toString(), (await wpg.toSvg(bytes)).svg);
        assert.deepEqual([figure.canvases, figure.drawn], [[], true], `${figure.name}: the drawing is shown`);
        continue;
      }
      const decoded = [];
      const failures = [];
      for (let frame = 0; frame < info.bitmaps; frame++) {
        try {
          decoded.push({ frame, image: wpg.decode(bytes, { frame }) });
        } catch (error) {
          failures.push(error.message);
        }
      }
      if (decoded.length === 0) {
        assert.deepEqual([figure.status, figure.errors], ['error', failures.slice(0, 1)], figure.name);
        continue;
      }
      assert.equal(figure.status, 'ready', `${figure.name}: ${figure.errors}`);
      assert.deepEqual(figure.errors, failures, figure.name);
      assert.equal(figure.canvases.length, decoded.length, figure.name);
      decoded.forEach(({ frame, image }, k) => {
        const canvas = figure.canvases[k];
        const link = figure.links[k];
        assert.deepEqual([canvas.width, canvas.height], [image.width, image.height], figure.name);
        const rgb = rgbOf(image);
        assert.ok(Buffer.from(canvas.rgba, 'base64').equals(rgbaOfRgb(rgb)), `${figure.name} ${frame}: canvas pixels`);
        assert.ok(figure.text.includes(`${image.width.toLocaleString('en')} × ${image.height.toLocaleString('en')} pixels`));
        assert.deepEqual([link.kind, link.frame], ['save-png', String(frame)]);
        assert.match(link.href, /^blob:/);
        assert.equal(link.download, figure.name.replace(/\.wpg$/, frame === 0 ? '.png' : `-${frame}.png`));
        const png = readPng(Buffer.from(link.bytes, 'base64'));
        assert.deepEqual([png.width, png.height], [image.width, image.height]);
        const pngRgb = rgbOf(png);
        assert.ok(pngRgb.equals(rgb), `${figure.name} ${frame}: the PNG's colours`);
      });
    }
  });

  test('decodes each bitmap once for its canvas and its PNG, in its worker', async () => {
    // Counts of calls from the worker's start: wpg.js's `call` runs every entry.
    const starting = nextWorker();
    await page.send('Page.reload');
    const worker = await starting;
    await page.until("document.readyState === 'complete' && document.getElementById('files') !== null");
    const files = sampleFiles().filter((f) => f.startsWith(path.join(repo, 'examples')));
    await giveFiles(files);
    const { result } = await worker.send('Profiler.takePreciseCoverage');
    await worker.send('Profiler.stopPreciseCoverage');
    assert.equal(result.some((s) => s.url.endsWith('/wpg.js')), true, 'wpg.js runs in the worker');
    const script = result.find((s) => s.url.endsWith('/wpg.js'));
    const calls = script.functions.filter((f) => f.functionName === 'call').map((f) => f.ranges[0].count);
    const bitmaps = files.reduce((total, f) => total + wpg.info(fs.readFileSync(f)).bitmaps, 0);
    assert.deepEqual(calls, [files.length + bitmaps], 'one description a file, one decode a bitmap');
  });

  test('takes files dropped anywhere on it', async () => {
    await clearResults();
    const file = sampleFiles()[0];
    const data = { items: [], files: [file], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await page.send('Input.dispatchDragEvent', { type, x: 500, y: 600, data });
    }
    const [figure] = await settled(1);
    assert.deepEqual([figure.name, figure.status], [path.basename(file), 'ready']);
  });

  test('says why a file is not read when its worker cannot start, and reads files again after a reload', async () => {
    // wpg-core.mjs, which the worker imports through wpg.js, fails to load.
    await page.send('Fetch.enable', { patterns: [{ urlPattern: '*/wpg-core.mjs' }] });
    const stopRefusing = page.on((method, params) => {
      if (method === 'Fetch.requestPaused') page.send('Fetch.failRequest', { requestId: params.requestId, errorReason: 'Failed' });
    });
    const reload = async () => {
      await page.send('Page.reload', { ignoreCache: true });
      await page.until("document.readyState === 'complete' && document.getElementById('files') !== null");
    };
    const file = sampleFiles()[0];
    try {
      await reload();
      const shown = await giveFiles([file, file]);
      assert.deepEqual(shown.map((f) => [f.status, f.errors]), Array(2).fill(
        ['error', ["the page's worker stopped: its script could not be loaded"]]));
    } finally {
      stopRefusing();
      await page.send('Fetch.disable');
    }
    await reload();
    const [figure] = await giveFiles([file]);
    assert.equal(figure.status, 'ready', figure.errors.join(' '));
  });

  test('offers a PNG back as WPG, and refuses one of more than 256 colours', async () => {
    await clearResults();
    const examples = sampleFiles().filter((f) => f.startsWith(path.join(repo, 'examples')));
    const pngs = examples.map((file) => {
      const png = path.join(scratch, path.basename(file).replace(/\.wpg$/, '.png'));
      assert.equal(runTool(['convert', '--no-sync', file, png]).status, 0);
      return png;
    });
    const many = Buffer.alloc(20 * 20 * 3);
    for (let i = 0; i < 400; i++) many.set([i & 0xff, i >> 8, 7], 3 * i);
    const tooMany = path.join(scratch, 'many-colours.png');
    fs.writeFileSync(tooMany, writeRgbPng(20, 20, many));
    const shown = await giveFiles([...pngs, tooMany]);
    for (const [i, png] of pngs.entries()) {
      const figure = shown[i];
      assert.equal(figure.status, 'ready', `${figure.name}: ${figure.errors}`);
      const [link] = figure.links;
      assert.equal(link.kind, 'save-wpg');
      assert.equal(link.download, path.basename(png).replace(/\.png$/, '.wpg'));
      const back = wpg.decode(Buffer.from(link.bytes, 'base64'));
      assert.ok(rgbOf(back).equals(rgbOf(readPng(fs.readFileSync(png)))), `${figure.name}: the colours of the PNG`);
    }
    const refused = shown[pngs.length];
    assert.deepEqual([refused.status, refused.errors], ['error', ['a PNG image of more than 256 colours: a WPG file holds at most 256']]);
  });

  test('is used by keyboard: Tab reaches the file input and every save link', async () => {
    await clearResults();
    await giveFiles(sampleFiles().slice(0, 3));
    await page.evaluate('document.activeElement.blur(), window.focus(), true');
    const reached = [];
    for (let i = 0; i < 4; i++) {
      await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
      await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
      reached.push(await page.evaluate("document.activeElement.id || document.activeElement.className"));
    }
    assert.deepEqual(reached, ['files', 'save-png', 'save-png', 'save-png']);
  });

  test('is readable at 200 % zoom: nothing is cut off or scrolls sideways', async () => {
    await clearResults();
    await giveFiles(sampleFiles());
    // A window 1,280 pixels wide at 200 % is 640 CSS pixels.
    await page.send('Emulation.setDeviceMetricsOverride', { width: 640, height: 720, deviceScaleFactor: 2, mobile: false });
    const overflow = await page.evaluate(`[document.documentElement.scrollWidth, document.documentElement.clientWidth,
      Math.max(...[...document.querySelectorAll('figure, canvas, p, h1, input')].map((e) => e.getBoundingClientRect().right))]`);
    await page.send('Emulation.clearDeviceMetricsOverride');
    assert.ok(overflow[0] <= overflow[1], `the page is ${overflow[0]} pixels wide in a window of ${overflow[1]}`);
    assert.ok(overflow[2] <= overflow[1], `something reaches ${overflow[2]} in a window of ${overflow[1]}`);
  });

  test('the README\'s screenshot, of the examples', async () => {
    await clearResults();
    const examples = sampleFiles().filter((f) => f.startsWith(path.join(repo, 'examples')));
    await giveFiles(examples);
    await page.evaluate('window.scrollTo(0, 0), document.activeElement.blur(), true');
    const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(path.join(repo, 'doc/web-page.png'), Buffer.from(data, 'base64'));
  });

  test('asks for nothing outside its own origin', () => {
    const outside = requested.filter((url) => !url.startsWith(`${server.origin}/`) && !url.startsWith('blob:')
      && !url.startsWith('data:'));
    assert.deepEqual(outside, []);
    assert.ok(server.requests.includes('/wpg-core.wasm'), server.requests.join(' '));
    // The worker's own requests are among those checked.
    assert.ok(requested.some((url) => url.endsWith('/wpg-core.wasm')), requested.join(' '));
  });
});
