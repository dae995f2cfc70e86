// Test support: free ports, and the server and gateway binaries started for one test file.
// Environment: TESSIL_APP (server), TESSIL_GATEWAY (gateway).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// A port for a server under test, from below the system's ephemeral range. A port that
// listen(0) hands out comes from that range, where a client socket of a test running beside
// this one may take it as its source port before the server binds it; below it only an
// explicit bind takes a port. Tries from a random start, checking each with a listen.
export async function freePort() {
  const first = 20000;
  const count = 9900; // up to 29899, clear of the server's default ports
  const start = Math.floor(Math.random() * count);
  for (let i = 0; i < count; i++) {
    const port = first + ((start + i) % count);
    if (await canListen(port)) return port;
  }
  throw new Error('no free port from 20000 to 29899');
}

function canListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

async function waitListening(port) {
  for (let i = 0; i < 200; ++i) {
    const ok = await new Promise((resolve) => {
      const s = net.createConnection({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${port}`);
}

// Starts the lobby server and a gateway in front of it; stop() ends both.
export async function startLobby({ gatewayLimits = {}, web } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tessil-js-'));
  const port = await freePort();
  const server = spawn(process.env.TESSIL_APP, ['--headless', '--start', '--port', String(port),
    '--instance', `js-${process.pid}-${port}`, '--log-dir', dir, '--workers', '2'], { stdio: 'ignore' });
  await waitListening(port);
  const gateway = await startGateway(port, { gatewayLimits, web, dir });
  return {
    port,
    gatewayPort: gateway.gatewayPort,
    wsUrl: gateway.wsUrl,
    gatewayStderr: gateway.gatewayStderr,
    async stop() {
      server.kill('SIGTERM');
      await Promise.all([gateway.stop(), ended(server)]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Starts a gateway in front of the server port given (nothing need listen there); stop()
// ends it, and removes its folder when it made one.
export async function startGateway(serverPort, { gatewayLimits = {}, web, dir } = {}) {
  const own = dir === undefined;
  if (own) dir = mkdtempSync(path.join(os.tmpdir(), 'tessil-js-'));
  const config = path.join(dir, 'gateway.ini');
  writeFileSync(config, '[Limits]\n' + Object.entries(gatewayLimits).map(([k, v]) => `${k}=${v}\n`).join(''));
  const args = ['--listen', '127.0.0.1:0', '--server', `127.0.0.1:${serverPort}`, '--config', config];
  if (web) args.push('--web', web);
  const gateway = spawn(process.env.TESSIL_GATEWAY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  gateway.stderr.on('data', (d) => { stderr += d; });
  const gatewayPort = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no gateway line')), 10000);
    gateway.stdout.on('data', (d) => {
      out += d;
      const m = /ws:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
  });
  return {
    gatewayPort,
    wsUrl: `ws://127.0.0.1:${gatewayPort}/`,
    gatewayStderr: () => stderr,
    async stop() {
      gateway.kill('SIGTERM');
      await ended(gateway);
      if (own) rmSync(dir, { recursive: true, force: true });
    },
  };
}

function ended(p) {
  return new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.once('exit', r)));
}
