// Two people in two browsers against the real server: they find each other, become friends and
// chat live with every message action. NOLT_SERVER names the server binary.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, launchBrowser, serverBin, signedIn as signInPage, startServer } from './harness.mjs';

const ANNA = { username: 'anna', name: 'Анна Петрова', password: 'correct-horse' };
const BORIS = { username: 'boris', name: 'Борис Иванов', password: 'battery-staple' };

describe('two people chatting', { skip: !serverBin && 'NOLT_SERVER is not set' }, () => {
  let server, browser, origin;
  // Each side: { context, page, frames, id }.
  let anna, boris;

  before(async () => {
    server = await startServer([ANNA, BORIS], 'nolt-e2e-chat-');
    origin = server.origin;
    browser = await launchBrowser();
    [anna, boris] = await Promise.all([signedIn(ANNA), signedIn(BORIS)]);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const signedIn = (who, width, height) => signInPage(browser, origin, who, width, height);

  const tab = (side, name) => side.page.getByRole('tab', { name: new RegExp(`^${name}`) });
  const chatRow = (side, peer) => side.page.locator(`.chat-row[data-peer="${peer.id}"]`);
  // Stored messages only, not the queue entry shown while sending.
  const message = (side, text) => side.page.locator('.messages .msg:not(.pending)', { hasText: text });

  async function openChat(side, peer) {
    await tab(side, 'Чаты').click();
    await chatRow(side, peer).click();
    await side.page.locator('.conv-name', { hasText: peer === anna ? ANNA.name : BORIS.name }).waitFor();
  }

  async function send(side, text) {
    const box = side.page.getByLabel('Сообщение', { exact: true });
    await box.fill(text);
    await box.press('Enter');
    // Stored once the queue entry is gone and the message shows.
    await side.page.locator('.msg.pending').waitFor({ state: 'detached' });
    await message(side, text).waitFor();
  }

  async function action(side, text, item) {
    const m = message(side, text);
    await m.hover();
    await m.getByRole('button', { name: 'Действия с сообщением' }).click();
    await m.getByRole('menuitem', { name: item, exact: true }).click();
  }

  async function shoot(name) {
    await Promise.all([
      anna.page.screenshot({ path: join(artifacts, `chat-${name}-anna.png`) }),
      boris.page.screenshot({ path: join(artifacts, `chat-${name}-boris.png`) }),
    ]);
  }

  it('finds a person by user name, sends a friend request and has it accepted', async () => {
    await tab(anna, 'Запросы').click();
    // Search ignores a leading "@", case and spaces.
    await anna.page.getByLabel('Логин пользователя').fill('  @Boris ');
    await anna.page.getByRole('button', { name: 'Найти' }).click();
    const found = anna.page.locator('.found', { hasText: BORIS.name });
    await found.getByRole('button', { name: 'Добавить в друзья' }).click();
    await found.getByText('Запрос отправлен').waitFor();
    await anna.page.getByRole('list', { name: 'Исходящие запросы' }).getByText(BORIS.name).waitFor();

    // Boris learns of it live, without reloading.
    await tab(boris, 'Запросы').filter({ hasText: '1' }).waitFor();
    await tab(boris, 'Запросы').click();
    await shoot('request');
    const incoming = boris.page.getByRole('list', { name: 'Входящие запросы' });
    await incoming.getByText(ANNA.name).waitFor();
    await incoming.getByRole('button', { name: 'Принять' }).click();

    // Both now see each other as friends, online.
    await tab(anna, 'Чаты').click();
    await chatRow(anna, boris).locator('.s-online').waitFor();
    await tab(boris, 'Чаты').click();
    await chatRow(boris, anna).locator('.s-online').waitFor();

    // A chosen status reaches the friend; invisible looks offline.
    await anna.page.getByLabel('Статус').selectOption('dnd');
    await chatRow(boris, anna).locator('.s-dnd').waitFor();
    await anna.page.getByLabel('Статус').selectOption('invisible');
    await chatRow(boris, anna).locator('.s-offline').waitFor();
    await anna.page.getByLabel('Статус').selectOption('online');
    await chatRow(boris, anna).locator('.s-online').waitFor();
    await shoot('friends');
  });

  it('delivers a message live exactly once, with an unread badge until the chat is opened', async () => {
    await openChat(anna, boris);
    await send(anna, 'Привет, Борис!');

    const badge = chatRow(boris, anna).locator('.badge');
    await badge.filter({ hasText: /^1$/ }).waitFor();
    await chatRow(boris, anna).getByText('Привет, Борис!').waitFor();
    await openChat(boris, anna);
    await message(boris, 'Привет, Борис!').waitFor();
    await badge.waitFor({ state: 'detached' });
    assert.equal(await message(boris, 'Привет, Борис!').count(), 1);
    assert.equal(await message(anna, 'Привет, Борис!').count(), 1);

    const created = boris.frames.filter((f) => f.type === 'message' && f.data.newMessage && f.data.text === 'Привет, Борис!');
    assert.equal(created.length, 1);
    assert.equal(created[0].data.eventId, `message-created:${created[0].data.id}`);
    // The sender's own copy carries the nonce it was sent with.
    const own = anna.frames.find((f) => f.type === 'message' && f.data.id === created[0].data.id);
    assert.match(own.data.clientNonce, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    // Opening the chat moved Boris's read marker to it.
    await waitFor(() => boris.frames.some((f) => f.type === 'messages:read' && f.data.throughId === created[0].data.id));
  });

  it('shows the other side typing', async () => {
    await boris.page.getByLabel('Сообщение', { exact: true }).pressSequentially('Прив');
    await anna.page.locator('.conv-status', { hasText: 'печатает…' }).waitFor();
    await boris.page.getByLabel('Сообщение', { exact: true }).press('Control+a');
    await send(boris, 'Привет, Анна!');
    await message(anna, 'Привет, Анна!').waitFor();
    await anna.page.locator('.conv-status', { hasText: 'печатает…' }).waitFor({ state: 'detached' });
  });

  it('brings an edit, a reaction, a pin and a deletion with undo to the other side', async () => {
    await action(anna, 'Привет, Борис!', 'Изменить');
    const box = anna.page.getByLabel('Сообщение', { exact: true });
    await box.fill('Привет, Борис! Как дела?');
    await box.press('Enter');
    const edited = message(boris, 'Как дела?');
    await edited.locator('.edited', { hasText: 'изменено' }).waitFor();

    await action(boris, 'Как дела?', 'Реакция 👍');
    await message(anna, 'Как дела?').getByRole('button', { name: '👍 1' }).waitFor();
    await action(anna, 'Как дела?', 'Реакция ❤️');
    await edited.getByRole('button', { name: '❤️ 1' }).waitFor();

    await action(anna, 'Привет, Анна!', 'Закрепить');
    await boris.page.locator('.pinned-bar', { hasText: 'Привет, Анна!' }).waitFor();

    await send(anna, 'Это сообщение я удалю');
    await message(boris, 'Это сообщение я удалю').waitFor();
    await action(anna, 'Это сообщение я удалю', 'Удалить');
    const undo = anna.page.getByRole('button', { name: /^Отменить · \d+ с$/ });
    await undo.waitFor();
    await boris.page.locator('.msg.deleted', { hasText: 'Сообщение удалено' }).waitFor();
    await message(boris, 'Это сообщение я удалю').waitFor({ state: 'detached' });
    await shoot('deleting');
    await undo.click();
    await message(boris, 'Это сообщение я удалю').waitFor();
    await message(anna, 'Это сообщение я удалю').waitFor();
    assert.equal(await boris.page.locator('.msg.deleted').count(), 0);
    await shoot('actions');

    // Left alone, the window closes and the deletion stays.
    await send(anna, 'Удалю насовсем');
    await message(boris, 'Удалю насовсем').waitFor();
    await action(anna, 'Удалю насовсем', 'Удалить');
    const first = Number((await undo.textContent()).match(/\d+/)[0]);
    assert.ok(first >= 9 && first <= 10, `the countdown starts at ${first}`);
    await anna.page.getByRole('button', { name: new RegExp(`^Отменить · ${first - 1} с$`) }).waitFor();
    await undo.waitFor({ state: 'detached', timeout: 15_000 });
    await boris.page.locator('.msg.deleted').waitFor();
    assert.equal(await message(boris, 'Удалю насовсем').count(), 0);
  });

  it('keeps history and the draft over a reload', async () => {
    await boris.page.getByLabel('Сообщение', { exact: true }).fill('недописанное');
    await boris.page.reload();
    await boris.page.locator('[data-state=ready]').waitFor({ timeout: 15_000 });
    await openChat(boris, anna);
    await message(boris, 'Привет, Борис! Как дела?').locator('.edited').waitFor();
    await message(boris, 'Как дела?').getByRole('button', { name: '👍 1' }).waitFor();
    await message(boris, 'Это сообщение я удалю').waitFor();
    await boris.page.locator('.pinned-bar', { hasText: 'Привет, Анна!' }).waitFor();
    await boris.page.locator('.history-start').waitFor();
    assert.equal(await boris.page.locator('.msg.deleted').count(), 1);
    assert.equal(await boris.page.getByLabel('Сообщение', { exact: true }).inputValue(), 'недописанное');
    await shoot('reloaded');
  });

  it('fits a phone: the chat list, then the chat full screen with a way back', async () => {
    const phone = await signedIn(ANNA, 390, 844);
    try {
      await tab(phone, 'Чаты').click();
      await chatRow(phone, boris).click();
      await message(phone, 'Привет, Анна!').waitFor();
      assert.equal(await phone.page.locator('.sidebar').isVisible(), false);
      const overflow = await phone.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      assert.equal(overflow, false);
      await phone.page.screenshot({ path: join(artifacts, 'chat-phone.png') });
      await phone.page.getByRole('button', { name: 'Назад' }).click();
      await chatRow(phone, boris).waitFor();
    } finally {
      await phone.context.close();
    }
  });

  async function waitFor(check, ms = 10_000) {
    const until = Date.now() + ms;
    while (!check()) {
      if (Date.now() > until) throw new Error(`condition not met; server log:\n${server.log().slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
});
