// Drives halvenor with the official MCP TypeScript SDK client, over stdio and over the HTTP daemon:
// initialize, list the tools, write and read a file, take and list a snapshot.
// Usage: node e2e.mjs /path/to/halvenor
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node e2e.mjs <halvenor binary>');
  process.exit(2);
}

let sdk;
try {
  sdk = {
    ...(await import('@modelcontextprotocol/sdk/client/index.js')),
    ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
    ...(await import('@modelcontextprotocol/sdk/client/streamableHttp.js')),
  };
} catch (e) {
  console.error('the MCP SDK is not installed: run `npm ci` in tests/mcp/e2e (build.sh does)\n' + e.message);
  process.exit(1);
}
const { Client, StdioClientTransport, StreamableHTTPClientTransport } = sdk;

function text(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

async function exercise(client, label) {
  const info = client.getServerVersion();
  assert.equal(info.name, 'halvenor');
  assert.equal(info.version, '1.0.0');
  assert.ok(client.getInstructions().startsWith('Halvenor micro-kernel'));

  const { tools } = await client.listTools();
  assert.equal(tools.length, 36);
  assert.equal(tools[0].name, 'session_create');
  assert.equal(tools[35].name, 'headless_custom_run');

  const wrote = text(await client.callTool({ name: 'vfs_write', arguments: { path: 'notes/hello.txt', content: `hi from ${label}\n` } }));
  assert.deepEqual(wrote, { ok: true, path: 'notes/hello.txt' });
  const read = text(await client.callTool({ name: 'vfs_read', arguments: { path: 'notes/hello.txt' } }));
  assert.equal(read.content, `hi from ${label}\n`);

  const snap = text(await client.callTool({ name: 'snapshot_create', arguments: { name: `snap-${label}` } }));
  assert.match(snap.id, /^snap-\d+-[0-9a-f]{8}$/);
  assert.equal(snap.file_count, 1);
  const list = text(await client.callTool({ name: 'snapshot_list', arguments: {} }));
  assert.ok(list.some((s) => s.id === snap.id && s.name === `snap-${label}`), JSON.stringify(list));

  const missing = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text, 'not found: tool no_such_tool');
  await client.ping();
  console.log(`${label}: ok (${tools.length} tools, snapshot ${snap.id})`);
}

async function overStdio(home) {
  const transport = new StdioClientTransport({ command: binary, args: ['--home', home, 'mcp'], stderr: 'inherit' });
  const client = new Client({ name: 'halvenor-e2e', version: '1.0.0' });
  await client.connect(transport);
  try {
    await exercise(client, 'stdio');
  } finally {
    await client.close();
  }
}

function startDaemon(home) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--home', home, 'serve', '--bind', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    const timer = setTimeout(() => reject(new Error('no banner within 10 s: ' + err)), 10000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/halvenor serving on http:\/\/(\S+)  \(MCP POST \/mcp, JSON-RPC POST \/rpc\)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, address: m[1] });
      }
    });
    child.on('exit', (code) => reject(new Error(`serve exited with ${code}: ${err}`)));
  });
}

async function overHttp(home) {
  const { child, address } = await startDaemon(home);
  assert.doesNotMatch(address, /:0$/, 'the banner shows the port that was bound');
  try {
    const client = new Client({ name: 'halvenor-e2e', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://${address}/mcp`)));
    try {
      await exercise(client, 'http');
    } finally {
      await client.close();
    }
  } finally {
    child.kill('SIGKILL');
  }
}

const stdioHome = mkdtempSync(join(tmpdir(), 'halvenor-e2e-'));
const httpHome = mkdtempSync(join(tmpdir(), 'halvenor-e2e-'));
try {
  await overStdio(stdioHome);
  await overHttp(httpHome);
  console.log('2 passed, 0 failed');
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  rmSync(stdioHome, { recursive: true, force: true });
  rmSync(httpHome, { recursive: true, force: true });
}
