// A page that was cut off while many messages came: once back, it shows all of them in order.
// NOLT_SERVER names the server binary.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, launchBrowser, serverBin, signedIn, startServer } from './harness.mjs';

const ANNA = { username: 'anna', name: 'Анна Петрова', password: 'correct-horse' };
const BORIS = { username: 'boris', name: 'Борис Иванов', password: 'battery-staple' };
const MISSED = 150;

describe('catching up after a lost connection', { skip: !serverBin && 'NOLT_SERVER is not set' }, () => {
  let server, browser, anna, boris;

  before(async () => {
    server = await startServer([ANNA, BORIS], 'nolt-e2e-reconnect-');
    browser = await launchBrowser();
    anna = await apiUser(ANNA);
    const b = await apiUser(BORIS);
    await anna.call('POST', '/api/contacts', { username: BORIS.username });
    await b.call('PUT', `/api/contacts/${encodeURIComponent(anna.id)}`);
    boris = await signedIn(browser, server.origin, BORIS);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Signed in over the API only: this side sends, it needs no page.
  async function apiUser(who) {
    const login = await fetch(`${server.origin}/api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: who.username, password: who.password }),
    });
    assert.equal(login.status, 200, await login.clone().text());
    const { token, user } = await login.json();
    const call = async (method, path, body) => {
      const res = await fetch(`${server.origin}${path}`, {
        method,
        headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
        body: body ? JSON.stringify(body) : undefined,
      });
      const text = await res.text();
      assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    };
    return { id: user.id, call };
  }

  const say = (text) => anna.call('POST', '/api/messages', { peerId: boris.id, text, replyTo: 0, attachments: [], nonce: crypto.randomUUID() });
  const shown = () => boris.page.locator('.messages .msg:not(.pending) .text').allTextContents();

  it(`shows all ${MISSED} messages that came while the page was offline, in order`, async () => {
    const page = boris.page;
    const earlier = ['До обрыва 1', 'До обрыва 2', 'До обрыва 3'];
    for (const t of earlier) await say(t);
    await page.getByRole('tab', { name: /^Чаты/ }).click();
    await page.locator(`.chat-row[data-peer="${anna.id}"]`).click();
    await page.locator('.messages .msg .text', { hasText: earlier[2] }).waitFor();

    await boris.context.setOffline(true);
    // The ping goes unanswered and the socket is given up.
    await page.locator('[data-state=retrying]').waitFor({ timeout: 20_000 });
    const missed = Array.from({ length: MISSED }, (_, i) => `Пропущенное ${i + 1}`);
    for (const t of missed) await say(t);
    // Whatever still trickles in on the socket the page gave up reaches no one.
    await page.waitForTimeout(1_000);
    assert.deepEqual(await shown(), earlier);
    await page.screenshot({ path: join(artifacts, 'reconnect-offline.png') });

    await boris.context.setOffline(false);
    await page.locator('[data-state=ready]').waitFor({ timeout: 20_000 });
    await page.locator('.messages .msg .text', { hasText: missed.at(-1) }).waitFor();
    await waitFor(async () => (await shown()).length >= earlier.length + MISSED);
    assert.deepEqual(await shown(), [...earlier, ...missed]);
    await page.locator('.history-start').waitFor();
    await page.locator('.messages .msg .text', { hasText: /^Пропущенное 1$/ }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifacts, 'reconnect-caught-up.png') });
  });

  async function waitFor(check, ms = 10_000) {
    const until = Date.now() + ms;
    while (!(await check())) {
      if (Date.now() > until) throw new Error(`condition not met; server log:\n${server.log().slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
});
