// SPDX-License-Identifier: MIT
// What the web tests share: where the site, the native tool and the sample
// files are, the native tool run on a file, and small WPG files made here.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const siteDir = process.env.WPG_SITE_DIR ?? path.join(repo, 'build-web/site');
export const toolPath = process.env.WPG_TOOL ?? path.join(repo, 'build/tools/wpg/wpg');
export const corpusDir = process.env.WPG_CORPUS_DIR ?? path.join(repo, '../shared/corpus');

export async function loadWpg() {
  const { load } = await import(pathToFileURL(path.join(siteDir, 'wpg.js')).href);
  return load();
}

export function scratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'wpg-web-'));
}

// The examples and, when the corpus is there, its WPG files.
export function sampleFiles() {
  const wpgFiles = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.wpg')).sort()
    .map((n) => path.join(dir, n)) : []);
  if (!fs.existsSync(corpusDir)) console.log(`# no corpus at ${corpusDir}: the examples only`);
  return [...wpgFiles(path.join(repo, 'examples')), ...wpgFiles(corpusDir)];
}

export function runTool(args) {
  const run = spawnSync(toolPath, args, { encoding: 'utf8' });
  if (run.error) throw run.error;
  return run;
}

// What `wpg convert` says of a file it refuses, as the page and wpg.js say
// it: without the file's name, and without the hint at the tool's --salvage.
export function toolReason(stderr, file) {
  const line = stderr.split('\n')[0];
  const prefix = `${file}: `;
  if (!line.startsWith(prefix)) throw new Error(`not a message about ${file}: ${stderr}`);
  return line.slice(prefix.length).replace(/ \(convert --salvage keeps [^)]*\)$/, '');
}

// A WPG version 1 file of one bitmap record (word length form) with
// `rows` as its coded rows, and a colour map when `colours` are given.
export function wpgFile({ width, height, depth, rows = [], colours = null, resolution = 75 }) {
  const word = (value) => [value & 0xff, value >> 8];
  const bytes = [0xff, 0x57, 0x50, 0x43, 0x10, 0, 0, 0, 0x01, 0x16, 0x01, 0, 0, 0, 0, 0];
  bytes.push(0x0f, 0x06, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00);
  if (colours) {
    const data = [...word(0), ...word(colours.length), ...colours.flat()];
    bytes.push(0x0e, 0xff, ...word(data.length), ...data);
  }
  const bitmap = [...word(width), ...word(height), ...word(depth), ...word(resolution), ...word(resolution), ...rows];
  bytes.push(0x0b, 0xff, ...word(bitmap.length), ...bitmap, 0x10, 0x00);
  return Uint8Array.from(bytes);
}
