// SPDX-License-Identifier: MIT
// Headless Chromium driven over the DevTools protocol, on loopback, with
// nothing but Node: a WebSocket client of its own (Node 18 has none built
// in), the browser started on a port it picks itself, and one page.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

// A WebSocket client (RFC 6455) for the text frames the protocol uses.
class WebSocketClient {
  static connect(url) {
    return new Promise((resolve, reject) => {
      const { hostname, port, pathname } = new URL(url);
      const key = crypto.randomBytes(16).toString('base64');
      const request = http.request({
        host: hostname, port, path: pathname,
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': key },
      });
      request.on('upgrade', (response, socket) => resolve(new WebSocketClient(socket)));
      request.on('response', (response) => reject(new Error(`no WebSocket at ${url}: ${response.statusCode}`)));
      request.on('error', reject);
      request.end();
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.pending = Buffer.alloc(0);
    this.fragments = [];
    this.onMessage = () => {};
    socket.on('data', (data) => this.receive(data));
  }

  send(text) {
    const payload = Buffer.from(text);
    const length = payload.length;
    const header = length < 126 ? Buffer.from([0x81, 0x80 | length])
      : length < 65536 ? Buffer.from([0x81, 0x80 | 126, length >> 8, length & 0xff])
        : Buffer.concat([Buffer.from([0x81, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
    // A client masks what it sends.
    const mask = crypto.randomBytes(4);
    const masked = Buffer.alloc(length);
    for (let i = 0; i < length; i++) masked[i] = payload[i] ^ mask[i & 3];
    this.socket.write(Buffer.concat([header, mask, masked]));
  }

  receive(data) {
    this.pending = Buffer.concat([this.pending, data]);
    for (;;) {
      if (this.pending.length < 2) return;
      const final = (this.pending[0] & 0x80) !== 0;
      const opcode = this.pending[0] & 0x0f;
      let length = this.pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (this.pending.length < 4) return;
        length = this.pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (this.pending.length < 10) return;
        length = Number(this.pending.readBigUInt64BE(2));
        at = 10;
      }
      if (this.pending.length < at + length) return;
      const payload = this.pending.subarray(at, at + length);
      this.pending = this.pending.subarray(at + length);
      if (opcode === 0x8) {
        this.socket.end();
        return;
      }
      if (opcode === 0x1 || opcode === 0x0) {
        this.fragments.push(Buffer.from(payload));
        if (final) {
          const text = Buffer.concat(this.fragments).toString();
          this.fragments = [];
          this.onMessage(text);
        }
      }
    }
  }

  close() {
    this.socket.destroy();
  }
}

export function chromiumPath() {
  const candidates = [process.env.CHROMIUM, 'chromium', 'chromium-browser', 'google-chrome'].filter(Boolean);
  for (const name of candidates) {
    if (name.includes('/')) {
      if (fs.existsSync(name)) return name;
      continue;
    }
    for (const dir of (process.env.PATH ?? '').split(':')) {
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  return null;
}

async function waitForFile(file, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (fs.existsSync(file)) {
      const text = fs.readFileSync(file, 'utf8');
      if (text.includes('\n')) return text;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`the browser did not start in ${timeoutMs} ms`);
}

// A browser with one page, driven by send(method, params) on that page;
// `events` receives every event the page sends.
export async function startBrowser({ width = 1280, height = 900 } = {}) {
  const executable = chromiumPath();
  if (!executable) throw new Error('no chromium on PATH (scripts/setup.sh web installs it)');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'wpg-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    // Nothing of the browser's own reaches out: only the page's requests are made.
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    '--disable-extensions', '--disable-features=Translate,MediaRouter,OptimizationHints',
    '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    `--user-data-dir=${profile}`, `--window-size=${width},${height}`, 'about:blank',
  ];
  // Chromium's sandbox refuses to start as root; a user's browser keeps it.
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  // A process group of its own, so that closing ends its helper processes too.
  const browser = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const exited = new Promise((resolve) => browser.once('exit', resolve));
  let log = '';
  browser.stderr.on('data', (data) => { log = (log + data).slice(-4000); });
  const [port, browserPath] = (await waitForFile(path.join(profile, 'DevToolsActivePort'), 20000)).trim().split('\n');
  const socket = await WebSocketClient.connect(`ws://127.0.0.1:${port}${browserPath}`);

  let nextId = 1;
  const waiting = new Map();
  const listeners = new Set();
  socket.onMessage = (text) => {
    const message = JSON.parse(text);
    if (message.id !== undefined) {
      const { resolve, reject, method } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(`${method}: ${message.error.message}`));
      else resolve(message.result);
    } else {
      for (const listener of listeners) listener(message);
    }
  };
  const command = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject, method });
    socket.send(JSON.stringify({ id, method, params, sessionId }));
  });

  // A target attached in flat mode: its commands and its events.
  const session = (sessionId) => ({
    send: (method, params) => command(method, params, sessionId),
    // Calls `listener(method, params)` for each of the target's events.
    on(listener) {
      const wrapped = (message) => { if (message.sessionId === sessionId) listener(message.method, message.params); };
      listeners.add(wrapped);
      return () => listeners.delete(wrapped);
    },
  });

  const { targetId } = await command('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await command('Target.attachToTarget', { targetId, flatten: true });
  const page = {
    ...session(sessionId),
    // From now on, each worker the page starts waits until `setup(worker)`
    // (worker: send and on, as the page's) has run, then runs.
    async onWorkers(setup) {
      page.on((method, params) => {
        if (method !== 'Target.attachedToTarget' || params.targetInfo.type !== 'worker') return;
        const worker = session(params.sessionId);
        Promise.resolve(setup(worker)).finally(() => worker.send('Runtime.runIfWaitingForDebugger'));
      });
      await page.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
    },
    // The value of an expression in the page, promises awaited.
    async evaluate(expression) {
      const { result, exceptionDetails } = await page.send('Runtime.evaluate',
        { expression, awaitPromise: true, returnByValue: true });
      if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
      return result.value;
    },
    // Waits until `expression` is true in the page.
    async until(expression, timeoutMs = 30000) {
      const deadline = Date.now() + timeoutMs;
      while (!(await page.evaluate(expression))) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${expression}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
  };

  async function close() {
    try {
      await Promise.race([command('Browser.close'), new Promise((resolve) => setTimeout(resolve, 3000))]);
    } catch {
      // Already gone.
    }
    socket.close();
    try {
      process.kill(-browser.pid, 'SIGTERM');
    } catch {
      // The whole group has ended.
    }
    await exited;
    browser.stderr.destroy();
    // A helper may still be writing its last files into the profile.
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }

  return { page, close, log: () => log };
}
