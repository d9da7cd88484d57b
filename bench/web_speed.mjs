// SPDX-License-Identifier: MIT
// The timing of bench/web.sh: node bench/web_speed.mjs PAGE.wpg WORK_DIR.
// The native tool runs as a whole process; wpg.js's calls are timed in this
// one, the file already read and the module loaded, as a page would have them.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [input, work] = process.argv.slice(2);
const runs = Number(process.env.RUNS ?? 5);
const tool = process.env.WPG_TOOL;
const { load } = await import(pathToFileURL(path.join(process.env.WPG_SITE_DIR, 'wpg.js')).href);
const wpg = await load();
const bytes = fs.readFileSync(input);

async function timed(work) {
  const start = process.hrtime.bigint();
  await work();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function native(output) {
  return () => {
    fs.rmSync(output, { force: true });
    const run = spawnSync(tool, ['convert', '--no-sync', input, output]);
    if (run.status !== 0) throw new Error(`${tool}: ${run.stderr}`);
  };
}

const contestants = {
  'wpg convert to PBM': native(path.join(work, 'out.pbm')),
  'wpg.js decode': () => wpg.decode(bytes),
  'wpg convert to PNG': native(path.join(work, 'out.png')),
  'wpg.js toPng': () => wpg.toPng(bytes),
};
const times = Object.fromEntries(Object.keys(contestants).map((name) => [name, []]));
for (let i = 0; i < runs; i++) {
  for (const [name, work] of Object.entries(contestants)) times[name].push(await timed(work));
}
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const med = Object.fromEntries(Object.entries(times).map(([name, values]) => [name, median(values)]));
const info = wpg.info(bytes);
console.log(`page.wpg: ${info.width} x ${info.height}, ${info.depth} bit, ${bytes.length} bytes; medians of ${runs}, Node ${process.versions.node}`);
for (const [name, ms] of Object.entries(med)) console.log(`  ${name.padEnd(22)} ${ms.toFixed(1)} ms`);
const verdict = (ratio, goal) => `${ratio.toFixed(2)}x (goal <= ${goal}x: ${ratio <= goal ? 'ok' : 'MISSED'})`;
console.log(`  decode / PBM            ${verdict(med['wpg.js decode'] / med['wpg convert to PBM'], 3)}`);
console.log(`  toPng / PNG             ${verdict(med['wpg.js toPng'] / med['wpg convert to PNG'], 2)}`);
