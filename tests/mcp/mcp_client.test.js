// The MCP bridge and the relay mode driven by the official MCP TypeScript
// client, against a fake host on a unix-domain socket.
//
// VEX_SIDECAR_BIN names the sidecar binary (scripts/test.sh sets it).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const BIN = process.env.VEX_SIDECAR_BIN;

// ------------------------------------------------------------ fake host

// Reads the hello line of each connection, then one JSON-RPC message per
// line, and answers every message that has an id with one line. With
// acceptToken, it hangs up at once on a hello that carries another token.
async function startFakeHost({ acceptToken } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'vex-mcp-node-'));
  const socketPath = path.join(dir, 'host.sock');
  const hellos = [];
  const methods = [];
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    sock.setEncoding('utf8');
    let pending = '';
    let greeted = false;
    sock.on('data', (chunk) => {
      pending += chunk;
      for (let nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (!greeted) {
          greeted = true;
          const hello = JSON.parse(line);
          if (acceptToken !== undefined && hello.token !== acceptToken) {
            sock.destroy();
            return;
          }
          hellos.push(hello);
          continue;
        }
        const msg = JSON.parse(line);
        methods.push(msg.method);
        if (msg.id !== undefined && msg.id !== null) {
          sock.write(JSON.stringify(answer(msg)) + '\n');
        }
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, resolve);
  });
  return {
    socketPath,
    hellos,
    methods,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function answer(msg) {
  const reply = (result) => ({ jsonrpc: '2.0', id: msg.id, result });
  switch (msg.method) {
    case 'initialize':
      return reply({
        protocolVersion: msg.params.protocolVersion,
        capabilities: { tools: {} },
        serverInfo: { name: 'fake-host', version: '1.0.0' },
      });
    case 'tools/list':
      return reply({
        tools: [
          {
            name: 'echo',
            description: 'Answers with its text',
            inputSchema: {
              type: 'object',
              properties: { text: { type: 'string' } },
              required: ['text'],
            },
          },
        ],
      });
    case 'tools/call':
      return reply({
        content: [{ type: 'text', text: `${msg.params.name}: ${msg.params.arguments.text}` }],
      });
    case 'ping':
      return reply({});
    default:
      return { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } };
  }
}

// ------------------------------------------------------------ CBOR

// Enough CBOR for the sidecar's answers: integers, byte and text strings,
// arrays, maps, tags (dropped), simple values and floats.
function decodeCbor(buf) {
  let pos = 0;
  const readLength = (info) => {
    if (info < 24) return info;
    const size = { 24: 1, 25: 2, 26: 4, 27: 8 }[info];
    if (size === undefined) throw new Error(`unsupported CBOR length ${info}`);
    let n = 0n;
    for (let i = 0; i < size; i++) n = (n << 8n) | BigInt(buf[pos++]);
    return n <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(n) : n;
  };
  const item = () => {
    const initial = buf[pos++];
    const major = initial >> 5;
    const info = initial & 0x1f;
    if (major === 7) {
      if (info === 20) return false;
      if (info === 21) return true;
      if (info === 22 || info === 23) return null;
      const size = { 25: 2, 26: 4, 27: 8 }[info];
      if (size === undefined) throw new Error(`unsupported CBOR simple value ${info}`);
      const view = new DataView(buf.buffer, buf.byteOffset + pos, size);
      pos += size;
      if (size === 2) {
        const h = view.getUint16(0);
        const exp = (h >> 10) & 0x1f;
        const frac = h & 0x3ff;
        const sign = h & 0x8000 ? -1 : 1;
        if (exp === 0) return sign * 2 ** -14 * (frac / 1024);
        if (exp === 31) return frac ? NaN : sign * Infinity;
        return sign * 2 ** (exp - 15) * (1 + frac / 1024);
      }
      return size === 4 ? view.getFloat32(0) : view.getFloat64(0);
    }
    const n = readLength(info);
    switch (major) {
      case 0:
        return n;
      case 1:
        return typeof n === 'bigint' ? -1n - n : -1 - n;
      case 2:
        pos += n;
        return buf.subarray(pos - n, pos);
      case 3:
        pos += n;
        return buf.subarray(pos - n, pos).toString('utf8');
      case 4:
        return Array.from({ length: n }, item);
      case 5: {
        const out = {};
        for (let i = 0; i < n; i++) {
          const key = item();
          out[key] = item();
        }
        return out;
      }
      case 6:
        return item();
    }
    throw new Error(`bad CBOR major type ${major}`);
  };
  const value = item();
  assert.equal(pos, buf.length, 'trailing bytes after the CBOR value');
  return value;
}

// ------------------------------------------------------------ sidecar

function sanitizerEnv() {
  const env = {};
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

class Sidecar {
  constructor(env = process.env) {
    this.child = spawn(BIN, [], { stdio: ['pipe', 'pipe', 'inherit'], env });
    this.exited = new Promise((resolve) =>
      this.child.once('exit', (code, signal) => resolve({ code, signal })),
    );
    this.lines = readline.createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
    this.nextId = 1;
  }

  async answer() {
    const { value, done } = await this.lines.next();
    assert.ok(!done, 'the sidecar closed its standard output');
    return decodeCbor(Buffer.from(value, 'base64'));
  }

  async handshake() {
    const token = randomBytes(32);
    const nonce = randomBytes(16);
    this.token = token.toString('hex');
    this.child.stdin.write(
      JSON.stringify({ token: this.token, nonce: nonce.toString('hex') }) + '\n',
    );
    const a = await this.answer();
    assert.equal(a.success, true);
    assert.equal(a.data.ok, true);
    assert.equal(a.data.mac, createHmac('sha256', token).update(nonce).digest('hex'));
  }

  async request(action, data) {
    const requestId = `r${this.nextId++}`;
    this.child.stdin.write(JSON.stringify({ token: this.token, action, requestId, data }) + '\n');
    const a = await this.answer();
    assert.equal(a.requestId, requestId);
    return a;
  }

  async stop() {
    this.child.stdin.end();
    return this.exited;
  }
}

// A sidecar that has started its bridge towards host: the sidecar and the
// bridge's port.
async function startBridge(t, host, env) {
  const sidecar = new Sidecar(env);
  t.after(() => sidecar.child.kill());
  await sidecar.handshake();
  const started = await sidecar.request('StartMcpServer', {
    socketPath: host.socketPath,
    preferredPorts: [0],
  });
  assert.equal(started.success, true, started.message);
  const { port } = started.data;
  assert.ok(Number.isInteger(port) && port > 0, `port ${port}`);
  return { sidecar, port };
}

async function exerciseTools(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['echo']);
  const result = await client.callTool({ name: 'echo', arguments: { text: 'hello host' } });
  assert.deepEqual(result.content, [{ type: 'text', text: 'echo: hello host' }]);
  await client.ping();
}

// ------------------------------------------------------------ tests

test('HTTP bridge routes the MCP client to the host with each route kind and token', async (t) => {
  assert.ok(BIN, 'VEX_SIDECAR_BIN must name the sidecar binary');
  const host = await startFakeHost();
  t.after(() => host.close());
  const { sidecar, port } = await startBridge(t, host);

  const routes = [
    {
      path: '/mcp',
      headers: { 'X-Vexmarin-Token': 'session-tok' },
      kind: 'session',
      token: 'session-tok',
    },
    {
      path: '/mcp-external',
      headers: { Authorization: 'Bearer external "tok"' },
      kind: 'external',
      token: 'external "tok"',
    },
  ];
  for (const route of routes) {
    await t.test(route.path, async () => {
      host.hellos.length = 0;
      host.methods.length = 0;
      const client = new Client({ name: 'vex-bridge-test', version: '1.0.0' });
      const transport = new StreamableHTTPClientTransport(
        new URL(`http://127.0.0.1:${port}${route.path}`),
        { requestInit: { headers: route.headers } },
      );
      await client.connect(transport);
      assert.equal(client.getServerVersion().name, 'fake-host');
      await exerciseTools(client);
      await client.close();

      // The notification is answered before the host reads it, so it may
      // reach the host after a later message.
      assert.deepEqual(
        [...host.methods].sort(),
        ['initialize', 'notifications/initialized', 'ping', 'tools/call', 'tools/list'],
      );
      // Every message travelled over a connection of its own.
      assert.equal(host.hellos.length, host.methods.length);
      for (const hello of host.hellos) {
        assert.deepEqual(hello, { kind: route.kind, token: route.token });
      }
    });
  }

  const again = await sidecar.request('StartMcpServer', {
    socketPath: '/elsewhere.sock',
    preferredPorts: [port + 1],
  });
  assert.deepEqual(again, { requestId: again.requestId, success: true, data: { port } });

  const { code } = await sidecar.stop();
  assert.equal(code, 0);
});

test('relay mode carries the stdio client to the host and ends with status 0', async (t) => {
  assert.ok(BIN, 'VEX_SIDECAR_BIN must name the sidecar binary');
  const host = await startFakeHost();
  t.after(() => host.close());

  const transport = new StdioClientTransport({
    command: BIN,
    args: ['mcp-relay'],
    env: {
      VEXMARIN_MCP_SOCKET: host.socketPath,
      VEXMARIN_MCP_TOKEN: 'relay-tok',
      ...sanitizerEnv(),
    },
  });
  const client = new Client({ name: 'vex-relay-test', version: '1.0.0' });
  await client.connect(transport);
  // The transport forgets its child on close; keep hold of it to read the
  // exit status.
  const child = transport._process;
  assert.ok(child, 'the stdio transport started no process');
  await exerciseTools(client);
  await client.close();

  assert.equal(child.signalCode, null, 'the relay had to be killed');
  assert.equal(child.exitCode, 0);
  assert.deepEqual(host.hellos, [{ kind: 'session', token: 'relay-tok' }]);
  assert.deepEqual(host.methods, [
    'initialize',
    'notifications/initialized',
    'tools/list',
    'tools/call',
    'ping',
  ]);
});

// ------------------------------------------------------------ under a flood

// The resident memory of a process, in bytes, as the system reports it.
function residentBytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]);
  return kib * 1024;
}

// Opens connections to the port again and again until stopped: each sends
// what send(socket) writes and is opened anew when the bridge closes it.
function flood(port, count, send) {
  const sockets = new Set();
  let stopped = false;
  const open = () => {
    if (stopped) return;
    const sock = net.connect(port, '127.0.0.1');
    sockets.add(sock);
    sock.on('error', () => {});
    sock.on('connect', () => send(sock));
    sock.on('close', () => {
      sockets.delete(sock);
      setTimeout(open, 10);
    });
  };
  for (let i = 0; i < count; i++) open();
  return () => {
    stopped = true;
    for (const s of sockets) s.destroy();
  };
}

test('HTTP bridge keeps its memory bounded and serves a real client under a flood', async (t) => {
  assert.ok(BIN, 'VEX_SIDECAR_BIN must name the sidecar binary');
  const host = await startFakeHost({ acceptToken: 'good-tok' });
  t.after(() => host.close());
  // Freed memory that AddressSanitizer holds back to catch late uses is not
  // the bridge's: a sanitized build gives it back at once here.
  const asan = [
    process.env.ASAN_OPTIONS,
    'quarantine_size_mb=0',
    'thread_local_quarantine_size_kb=0',
  ];
  const { sidecar, port } = await startBridge(t, host, {
    ...process.env,
    ASAN_OPTIONS: asan.filter(Boolean).join(':'),
  });
  const before = residentBytes(sidecar.child.pid);

  // Bodies of the largest size but one byte, as fast as they go, under a
  // token the host refuses.
  const body = Buffer.alloc(10 * 1024 * 1024 - 1, 0x20);
  const stopLarge = flood(port, 40, (sock) => {
    sock.write(
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vexmarin-Token: wrong\r\n` +
        `Content-Length: ${body.length + 1}\r\n\r\n`,
    );
    sock.write(body);
  });
  // Heads that never end, a byte at a time, on every slot.
  const stopSlow = flood(port, 512, (sock) => {
    const timer = setInterval(() => sock.write('X'), 100);
    sock.on('close', () => clearInterval(timer));
    sock.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n');
  });
  t.after(() => {
    stopLarge();
    stopSlow();
  });
  let peak = before;
  const sampler = setInterval(() => {
    peak = Math.max(peak, residentBytes(sidecar.child.pid));
  }, 50);
  t.after(() => clearInterval(sampler));
  await new Promise((resolve) => setTimeout(resolve, 1500));

  const client = new Client({ name: 'vex-flood-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { 'X-Vexmarin-Token': 'good-tok' } },
  });
  const timed = async (what, call) => {
    const start = Date.now();
    const out = await call();
    const took = Date.now() - start;
    t.diagnostic(`${what} answered in ${took} ms`);
    // A slot frees within a head deadline (a second); the rest is room for
    // a loaded machine. Unbounded, slow heads held a request for 30 s.
    assert.ok(took < 5000, `${what} took ${took} ms`);
    return out;
  };
  await timed('connect', () => client.connect(transport));
  await timed('tools/list', () => client.listTools());
  const result = await timed('tools/call', () =>
    client.callTool({ name: 'echo', arguments: { text: 'under flood' } }),
  );
  assert.deepEqual(result.content, [{ type: 'text', text: 'echo: under flood' }]);
  await timed('ping', () => client.ping());
  await client.close();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  clearInterval(sampler);
  stopLarge();
  stopSlow();

  // Without bounds, 40 such bodies held the process at about a gigabyte.
  const grown = peak - before;
  t.diagnostic(`resident memory ${before} bytes before the flood, ${peak} at its peak`);
  assert.ok(grown < 256 * 1024 * 1024, `resident memory grew by ${grown} bytes`);
  assert.ok(host.hellos.every((h) => h.token === 'good-tok'));
  assert.ok(host.methods.includes('tools/call'));
});
