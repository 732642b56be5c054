// Messages per second of an MCP server over stdio: a stream of N lines written at once, and N
// requests one at a time with the median and 99th-percentile round trip of those and the server's
// CPU time per call. Prints one JSON line per measurement, with the server's peak memory.
// Usage: node stdio_bench.mjs <label> <tool|ping> <arguments JSON> <N> -- <command> [args...]
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

const [label, tool, argsJson, nText, sep, command, ...commandArgs] = process.argv.slice(2);
if (sep !== '--' || !command) {
  console.error('usage: node stdio_bench.mjs <label> <tool|ping> <arguments JSON> <N> -- <command> [args...]');
  process.exit(2);
}
const N = Number(nText);
const child = spawn(command, commandArgs, { stdio: ['pipe', 'pipe', 'ignore'] });
let buffer = '';
let waiting = null;
let received = 0;
child.stdout.setEncoding('utf8');
child.stdout.on('data', (d) => {
  buffer += d;
  let nl;
  while ((nl = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, nl);
    buffer = buffer.slice(nl + 1);
    if (!line.trim()) continue;
    const msg = JSON.parse(line);
    if (msg.error || msg.result?.isError) {
      console.error('failed reply: ' + line.slice(0, 300));
      process.exit(1);
    }
    received++;
    if (waiting && waiting.until <= received) {
      const w = waiting;
      waiting = null;
      w.resolve();
    }
  }
});
const until = (count) => new Promise((resolve) => { waiting = { until: count, resolve }; });

function request(id) {
  if (tool === 'ping') return JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' }) + '\n';
  return JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: tool, arguments: JSON.parse(argsJson) } }) + '\n';
}

// CPU time the server has used so far, all its threads, in nanoseconds.
function serverCpuNs() {
  let total = 0;
  for (const t of readdirSync(`/proc/${child.pid}/task`)) {
    try { total += Number(readFileSync(`/proc/${child.pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]); } catch {}
  }
  return total;
}

function peakKiB() {
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } }) + '\n');
await until(1);
child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');

// A short warm-up, then the stream.
let base = received;
for (let i = 0; i < 200; i++) child.stdin.write(request(1 + i));
await until(base + 200);

base = received;
let lines = '';
for (let i = 0; i < N; i++) lines += request(1000 + i);
let t0 = process.hrtime.bigint();
child.stdin.write(lines);
await until(base + N);
const streamSec = Number(process.hrtime.bigint() - t0) / 1e9;

base = received;
const latencies = new Float64Array(N);
const cpu0 = serverCpuNs();
t0 = process.hrtime.bigint();
for (let i = 0; i < N; i++) {
  const p = until(base + i + 1);
  const sent = process.hrtime.bigint();
  child.stdin.write(request(100000 + i));
  await p;
  latencies[i] = Number(process.hrtime.bigint() - sent) / 1e3;
}
const serialSec = Number(process.hrtime.bigint() - t0) / 1e9;
const serverUsPerCall = (serverCpuNs() - cpu0) / 1e3 / N;
latencies.sort();
const percentile = (q) => +latencies[Math.min(N - 1, Math.floor(q * N))].toFixed(1);
const peak = peakKiB();
child.kill('SIGKILL');
console.log(JSON.stringify({
  server: label, call: tool, n: N,
  stream_msgs_per_s: Math.round(N / streamSec),
  one_at_a_time_calls_per_s: Math.round(N / serialSec),
  p50_us: percentile(0.50), p99_us: percentile(0.99),
  server_cpu_us_per_call: +serverUsPerCall.toFixed(1),
  peak_rss_mib: +(peak / 1024).toFixed(1),
}));
process.exit(0);
