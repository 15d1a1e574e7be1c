// What every browser test needs: the real server in a temporary data folder on a free port, and
// Chromium. NOLT_SERVER names the server binary, NOLT_CHROMIUM the browser.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const artifacts = resolve(here, '../../test-artifacts');
export const serverBin = process.env.NOLT_SERVER;
const browserBin = process.env.NOLT_CHROMIUM ?? '/usr/bin/chromium';

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function waitForServer(url, proc) {
  const until = Date.now() + 30_000;
  while (Date.now() < until) {
    if (proc.exitCode !== null) throw new Error(`server exited with ${proc.exitCode}`);
    try {
      const res = await fetch(url);
      if (res.ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('server did not start');
}

// Starts the server with these configured accounts; gives { origin, log(), stop() }.
export async function startServer(accounts, prefix = 'nolt-e2e-') {
  const dataDir = mkdtempSync(join(tmpdir(), prefix));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ listen: `127.0.0.1:${port}`, accounts, origins: [] }), {
    mode: 0o600,
  });
  let log = '';
  const proc = spawn(serverBin, ['--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  const stop = async () => {
    if (proc.exitCode === null) {
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await exited;
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    await waitForServer(`${origin}/`, proc);
  } catch (e) {
    await stop();
    throw e;
  }
  return { origin, log: () => log, stop };
}

export async function launchBrowser() {
  mkdirSync(artifacts, { recursive: true });
  return chromium.launch({
    executablePath: browserBin,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page signed in as `who` through the form, waiting for a ready socket; gives
// { context, page, frames, id }, where frames are the socket frames the page received.
export async function signedIn(browser, origin, who, width = 1280, height = 800) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'ru-RU' });
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const frames = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(JSON.parse(String(f.payload)))));
  await page.goto(`${origin}/`);
  await page.getByLabel('Имя пользователя или e-mail').fill(who.username);
  await page.getByLabel('Пароль').fill(who.password);
  await page.getByRole('button', { name: 'Войти' }).click();
  await page.locator('.user-name', { hasText: who.name }).waitFor();
  await page.locator('[data-state=ready]').waitFor({ timeout: 15_000 });
  const id = await page.evaluate(async () => {
    const { token, server } = JSON.parse(sessionStorage.getItem('morvalenta.session'));
    const res = await fetch(`${server}/api/me`, { headers: { Authorization: `Bearer ${token}` } });
    return (await res.json()).userId;
  });
  return { context, page, frames, id };
}
