// Drives the real server and a real browser: sign-in, restore, sign-out, a refused password,
// the socket's ready and pong round trip. NOLT_SERVER names the server binary.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, launchBrowser, serverBin, startServer } from './harness.mjs';

describe('web client against the real server', { skip: !serverBin && 'NOLT_SERVER is not set' }, () => {
  let server, browser, origin;

  before(async () => {
    server = await startServer([{ username: 'anna', name: 'Анна Петрова', password: 'correct-horse' }]);
    origin = server.origin;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function newPage(width = 1280, height = 800) {
    const context = await browser.newContext({ viewport: { width, height }, locale: 'ru-RU' });
    const page = await context.newPage();
    // Record every socket frame so the test can see the heartbeat.
    const frames = [];
    page.on('websocket', (ws) => {
      ws.on('framereceived', (f) => frames.push({ dir: 'in', text: String(f.payload) }));
      ws.on('framesent', (f) => frames.push({ dir: 'out', text: String(f.payload) }));
    });
    return { context, page, frames };
  }

  async function signIn(page, password) {
    await page.goto(`${origin}/`);
    await page.getByLabel('Имя пользователя или e-mail').fill('anna');
    await page.getByLabel('Пароль').fill(password);
    await page.getByRole('button', { name: 'Войти' }).click();
  }

  it('shows the server text for a wrong password and no address field', async () => {
    const { context, page } = await newPage();
    await page.goto(`${origin}/`);
    assert.equal(await page.title(), 'Тамрел');
    assert.equal(await page.locator('input[name=server]').count(), 0);
    await signIn(page, 'wrong-password');
    await page.getByRole('alert').filter({ hasText: 'неверный логин или пароль' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('morvalenta.session')), null);
    await context.close();
  });

  it('signs in, keeps the session over a reload, pings and signs out', async () => {
    const { context, page, frames } = await newPage();
    await signIn(page, 'correct-horse');
    await page.locator('.user-name', { hasText: 'Анна Петрова' }).waitFor();

    const stored = JSON.parse(await page.evaluate(() => sessionStorage.getItem('morvalenta.session')));
    assert.equal(stored.server, origin);
    assert.ok(stored.token.length > 10);
    assert.equal(await page.evaluate(() => localStorage.getItem('morvalenta.server')), origin);

    await page.locator('[data-state=ready]').waitFor({ timeout: 15_000 });
    // The first ping goes out on ready; wait for its pong.
    const until = Date.now() + 10_000;
    let ping, pong;
    while (Date.now() < until) {
      const parsed = frames.map((f) => ({ dir: f.dir, ...JSON.parse(f.text) }));
      assert.ok(parsed.some((f) => f.dir === 'in' && f.type === 'transport:ready' && f.data?.heartbeat === 'app-v1'));
      ping = parsed.find((f) => f.dir === 'out' && f.type === 'transport:ping');
      pong = ping && parsed.find((f) => f.dir === 'in' && f.type === 'transport:pong' && f.data?.id === ping.data.id);
      if (pong) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(ping, 'a ping was sent');
    assert.match(ping.data.id, /^\d+:\d+$/);
    assert.ok(pong, 'its pong came back');
    assert.ok(frames.some((f) => f.dir === 'out' && JSON.parse(f.text).type === 'client:context'));

    // The profile picture shows (the drawn one while the server has no picture route).
    await page.waitForFunction(() => {
      const img = document.querySelector('.profile img');
      return img?.complete && img.naturalWidth > 0;
    });
    // Every drawn avatar decodes in the browser.
    const widths = await page.evaluate(() =>
      Promise.all(
        Array.from({ length: 16 }, async (_, i) => {
          const res = await fetch(`avatars/pigeon-${String(i + 1).padStart(2, '0')}.webp`);
          return (await createImageBitmap(await res.blob())).width;
        }),
      ),
    );
    assert.deepEqual(widths, Array(16).fill(96));

    await page.screenshot({ path: join(artifacts, 'web-shell.png') });

    await page.reload();
    await page.locator('.user-name', { hasText: 'Анна Петрова' }).waitFor();
    await page.locator('[data-state=ready]').waitFor({ timeout: 15_000 });

    const token = stored.token;
    await page.getByRole('button', { name: 'Выйти' }).click();
    await page.getByRole('button', { name: 'Войти' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('morvalenta.session')), null);
    // The server forgot the token too.
    await new Promise((r) => setTimeout(r, 200));
    const me = await fetch(`${origin}/api/me`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(me.status, 401);
    await page.reload();
    await page.getByRole('button', { name: 'Войти' }).waitFor();
    await context.close();
  });

  it('fits a phone screen', async () => {
    const { context, page } = await newPage(390, 844);
    await signIn(page, 'correct-horse');
    await page.locator('[data-state=ready]').waitFor({ timeout: 15_000 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false);
    await page.screenshot({ path: join(artifacts, 'web-shell-phone.png') });
    await context.close();
  });
});
