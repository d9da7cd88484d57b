// SPDX-License-Identifier: MIT
// wpg.js in Node against the native wpg tool: the same pixels, palettes,
// depths and resolutions on every sample file, PNG files that decode back
// to them, the tool's refusal messages, and WPG files from encode that the
// tool reads back and writes alike.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import zlib from 'node:zlib';

import { readPng, rgbOf } from './png_file.mjs';
import {
  loadWpg, runTool, sampleFiles, scratchDir, siteDir, toolReason, wpgFile,
} from './web_support.mjs';

const wpg = await loadWpg();
const scratch = scratchDir();
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

let scratchCount = 0;
function scratchFile(name, bytes = null) {
  const file = path.join(scratch, `${scratchCount++}-${name}`);
  if (bytes) fs.writeFileSync(file, bytes);
  return file;
}

// What `wpg info --json` tells of a file, or why it refused it.
function nativeInfo(file) {
  const [told] = JSON.parse(runTool(['info', '--json', file]).stdout);
  return told.error === undefined ? told : { reason: toolReason(told.error, file) };
}

// The native conversion of bitmap `frame` to PNG: the image, or why it
// failed. A drawing, which the tool renders in colour and wpg.js does not
// decode, fails as its conversion to WPG does: that takes a bitmap.
// A drawing has no bitmap to decode: its reason is the one the tool gives
// when asked to write it as WPG.
function nativePng(file, frame = 0) {
  if (nativeInfo(file).drawing) {
    const asWpg = runTool(['convert', '--no-sync', file, scratchFile('drawing.wpg')]);
    assert.notEqual(asWpg.status, 0, `${file} is a drawing, which the tool cannot write as WPG`);
    return { reason: toolReason(asWpg.stderr, file) };
  }
  const out = scratchFile('native.png');
  const run = runTool(['convert', '--no-sync', '--frame', String(frame), file, out]);
  if (run.status !== 0) return { reason: toolReason(run.stderr, file) };
  return { png: readPng(fs.readFileSync(out)) };
}

function throwsReason(action, reason) {
  assert.throws(action, (error) => {
    assert.equal(error.message, reason);
    return true;
  });
}

// Files the tool refuses or finds damaged, beside the samples: cut at every
// part of a file, not WPG at all, too large for the pixel limit.
function madeFiles() {
  const example = fs.readFileSync(path.join(sampleFiles()[0]));
  const made = [0, 3, 15, 20, 30, 40, Math.floor(example.length / 2), example.length - 3]
    .map((length) => ({ name: `cut-${length}.wpg`, bytes: example.subarray(0, length) }));
  made.push({ name: 'text.wpg', bytes: Buffer.from('not a picture\n') });
  const png = scratchFile('example.png');
  runTool(['convert', '--no-sync', sampleFiles()[0], png]);
  made.push({ name: 'png.wpg', bytes: fs.readFileSync(png) });
  made.push({ name: 'over-limit.wpg', bytes: wpgFile({ width: 20000, height: 20000, depth: 8 }) });
  made.push({ name: 'no-pixels.wpg', bytes: wpgFile({ width: 0, height: 4, depth: 1 }) });
  made.push({ name: 'depth-2.wpg', bytes: wpgFile({ width: 4, height: 1, depth: 2, rows: [0x01, 0x00] }) });
  made.push({ name: 'short-map.wpg', bytes: wpgFile({ width: 3, height: 1, depth: 4, colours: [[9, 8, 7]], rows: [0x02, 0x02, 0x30] }) });
  return made.map(({ name, bytes }) => scratchFile(name, bytes));
}

// decode and toPng of one bitmap against the tool's PNG of it.
async function sameBitmap(bytes, frame, png) {
  const image = wpg.decode(bytes, { frame });
  const ours = readPng(await wpg.toPng(bytes, { frame }));
  assert.deepEqual([ours.width, ours.height, ours.depth, ours.colourType], [png.width, png.height, png.depth, png.colourType]);
  assert.deepEqual(ours.dotsPerMetre, png.dotsPerMetre);
  assert.deepEqual([image.width, image.height], [png.width, png.height]);
  if (png.colourType === 2) {
    assert.equal(image.depth, 24);
    assert.ok(Buffer.from(image.rgb).equals(png.rgb), 'the same colours');
    assert.ok(ours.rgb.equals(png.rgb), 'the PNG decodes to the same colours');
    return;
  }
  assert.equal(image.depth, png.depth);
  assert.deepEqual(image.palette, png.palette);
  assert.deepEqual(ours.palette, png.palette);
  assert.ok(Buffer.from(image.indices).equals(Buffer.from(png.indices)), 'the same indices');
  assert.ok(Buffer.from(ours.indices).equals(Buffer.from(png.indices)), 'the PNG decodes to the same indices');
}

describe('info, decode and toPng give what the tool gives, for every bitmap', () => {
  const files = [...sampleFiles(), ...madeFiles()];
  for (const file of files) {
    test(path.basename(file), async () => {
      const bytes = fs.readFileSync(file);
      const told = nativeInfo(file);
      if (told.reason !== undefined) {
        throwsReason(() => wpg.info(bytes), told.reason);
      } else if (told.drawing) {
        assert.deepEqual(wpg.info(bytes), { drawing: true, bitmaps: 0 });
      } else {
        const frames = told.bitmaps.map((b) => ({
          width: b.width, height: b.height, depth: b.depth, colours: b.colours,
          xResolution: b.xResolution, yResolution: b.yResolution, loadable: b.loadable,
        }));
        assert.deepEqual(wpg.info(bytes), {
          width: told.width,
          height: told.height,
          depth: told.depth,
          colours: told.colours,
          xResolution: told.xResolution,
          yResolution: told.yResolution,
          bitmaps: told.bitmaps.length,
          frames,
        });
      }
      // Every bitmap, and one past the last.
      const count = told.bitmaps?.length ?? 0;
      for (let frame = 0; frame <= count; frame++) {
        const native = nativePng(file, frame);
        if (native.reason !== undefined) {
          throwsReason(() => wpg.decode(bytes, { frame }), native.reason);
          await assert.rejects(wpg.toPng(bytes, { frame }), (error) => error.message === native.reason);
        } else {
          await sameBitmap(bytes, frame, native.png);
        }
      }
    });
  }
});

// The data URIs of an SVG's embedded PNG files, and the SVG without them.
function splitSvg(svg) {
  const images = [];
  const text = svg.replace(/data:image\/png;base64,([A-Za-z0-9+/=]+)/g, (_, base64) => {
    images.push(readPng(Buffer.from(base64, 'base64')));
    return 'data:image/png;base64,...';
  });
  return { text, images };
}

describe('toSvg writes what the tool writes to SVG', () => {
  const isWpg = (bytes) => bytes.length >= 4 && bytes.readUInt32BE(0) === 0xff575043;
  for (const file of [...sampleFiles(), ...madeFiles()]) {
    test(path.basename(file), async () => {
      const bytes = fs.readFileSync(file);
      const out = scratchFile('native.svg');
      const run = runTool(['convert', '--no-sync', file, out]);
      if (run.status !== 0) {
        // Other files the tool's input detection refuses before any reader sees them.
        if (!isWpg(bytes)) return;
        await assert.rejects(wpg.toSvg(bytes), (error) => error.message === toolReason(run.stderr, file));
        return;
      }
      const ours = await wpg.toSvg(bytes);
      const native = splitSvg(fs.readFileSync(out, 'utf8'));
      const mine = splitSvg(ours.svg);
      assert.equal(mine.text, native.text);
      assert.equal(mine.images.length, native.images.length);
      native.images.forEach((image, i) => {
        assert.deepEqual([mine.images[i].width, mine.images[i].height], [image.width, image.height]);
        assert.ok(rgbOf(mine.images[i]).equals(rgbOf(image)), `the colours of embedded image ${i}`);
      });
      const told = nativeInfo(file);
      if (told.drawing) {
        assert.deepEqual([ours.version, ours.widthInches, ours.heightInches], [told.version, told.widthInches, told.heightInches]);
      }
    });
  }
});

test('the PNG of a 1-bit page has the rows of the file, only the bits after the last pixel cleared', async () => {
  // 11 pixels a row: the last of the two bytes holds 5 bits past the image.
  const bytes = wpgFile({ width: 11, height: 2, depth: 1, rows: [0x02, 0xaa, 0xff, 0x02, 0x55, 0xff] });
  const { raw } = readPng(await wpg.toPng(bytes));
  assert.deepEqual([...raw], [0, 0xaa, 0xe0, 0, 0x55, 0xe0]);
});

test('a bitmap is numbered from 0, the first when none is named', () => {
  const bytes = fs.readFileSync(sampleFiles()[0]);
  assert.deepEqual(wpg.decode(bytes, { frame: 0 }).indices, wpg.decode(bytes).indices);
  for (const frame of [-1, 0.5, '1']) {
    assert.throws(() => wpg.decode(bytes, { frame }), RangeError);
  }
});

describe('encode', () => {
  const decodable = sampleFiles().filter((file) => nativePng(file).png?.colourType === 3);
  for (const file of decodable) {
    test(`${path.basename(file)} through the tool's PNG comes back as the tool writes it`, () => {
      const bytes = fs.readFileSync(file);
      const image = wpg.decode(bytes);
      const { xResolution, yResolution } = wpg.info(bytes);
      const written = wpg.encode({ ...image, depth: undefined, xResolution, yResolution });

      // The tool makes the same file of the same image, taken from its PNG.
      const png = scratchFile('image.png');
      const toolWpg = scratchFile('tool.wpg');
      assert.equal(runTool(['convert', '--no-sync', file, png]).status, 0);
      const run = runTool(['convert', '--no-sync', png, toolWpg]);
      assert.equal(run.status, 0, run.stderr);
      assert.ok(Buffer.from(written).equals(fs.readFileSync(toolWpg)), 'the bytes the tool writes');

      // And reads it back to the same colours.
      const back = nativePng(scratchFile('ours.wpg', written)).png;
      assert.ok(rgbOf(back).equals(rgbOf(image)), 'the same colours');
    });
  }

  test('the depth is the least that holds the palette unless one is asked for', () => {
    const grey = (n) => Array.from({ length: n }, (_, i) => [i, i, i]);
    const cases = [
      { palette: [[0, 0, 0], [255, 255, 255]], depth: undefined, expected: 1 },
      { palette: [[255, 255, 255], [0, 0, 0]], depth: undefined, expected: 1 },
      { palette: [[200, 0, 0], [0, 0, 200]], depth: undefined, expected: 4 },
      { palette: [[200, 0, 0], [0, 0, 200]], depth: 1, expected: 1 },
      { palette: grey(16), depth: undefined, expected: 4 },
      { palette: grey(17), depth: undefined, expected: 8 },
      { palette: grey(3), depth: 8, expected: 8 },
    ];
    for (const { palette, depth, expected } of cases) {
      const indices = Uint8Array.from({ length: 8 }, (_, i) => i % palette.length);
      const written = wpg.encode({ width: 4, height: 2, palette, indices, depth });
      const back = wpg.decode(written);
      assert.equal(back.depth, expected, JSON.stringify(palette));
      assert.ok(rgbOf(back).equals(rgbOf({ palette, indices })), `the colours of ${JSON.stringify(palette)}`);
    }
  });

  test('refuses what no WPG file holds, with the tool\'s reasons', () => {
    const one = { width: 1, height: 1, palette: [[0, 0, 0]], indices: new Uint8Array(1) };
    const cases = [
      [{ ...one, palette: [] }, 'a palette holds 1 to 256 colours, not 0'],
      [{ ...one, palette: Array(300).fill([1, 2, 3]) }, 'a palette holds 1 to 256 colours, not 300'],
      [{ ...one, depth: 2 }, 'unsupported bit depth 2: WPG bitmaps of 1, 4 and 8 bits are supported'],
      [{ ...one, palette: [[0, 0, 0], [9, 9, 9], [255, 255, 255]], depth: 1 }, 'a palette of 3 colours does not fit depth 1'],
      [{ ...one, indices: Uint8Array.of(4) }, 'uses colour index 4, past its palette of 1 colour'],
      [{ ...one, width: 0, height: 0, indices: new Uint8Array(0) }, 'has no pixels (0 x 0 pixels)'],
      [{ ...one, width: 70000, indices: new Uint8Array(70000) }, '70,000 x 1 pixels: WPG images are at most 65,535 pixels wide and high'],
    ];
    for (const [image, reason] of cases) throwsReason(() => wpg.encode(image), reason);
  });
});

test('each WebAssembly program is at most 64 KiB compressed', () => {
  for (const name of ['wpg-core.wasm', 'wpg-drawing.wasm']) {
    const wasm = fs.readFileSync(path.join(siteDir, name));
    const compressed = zlib.gzipSync(wasm, { level: 9 }).length;
    console.log(`# ${name}: ${wasm.length} bytes, ${compressed} gzip-compressed`);
    assert.ok(compressed <= 64 * 1024, `${name}: ${compressed} bytes`);
  }
});
