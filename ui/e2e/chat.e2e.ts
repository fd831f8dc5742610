import type { Page } from '@playwright/test';
import type { FakeConfig } from '../src/bridge/fake/transport.fake';
import { boot, calls, emitEvent, expect, setReply, store, storeState, test } from './fixtures';

// Signed in, one chat restored from the core.
function signedIn(chats: Array<{ chat_id: string; model: string }> = [{ chat_id: 'c1', model: 'claude-sonnet-5' }]): FakeConfig {
  return {
    replies: {
      cloud_me: { ok: { user_id: 'u1', usage: { percent_of_budget: 12 }, spend_pause_until: null } },
      chat_list: { ok: chats },
      chat_messages: { ok: [] },
      chat_send_message: { ok: null },
      chat_create: { ok: 'c-new' },
      chat_destroy: { ok: null },
      chat_set_model: { ok: null },
      chat_cancel: { ok: null },
      get_local_models_settings: { ok: { enabled: false } },
      get_agent_chat_settings: { ok: { save_to_file: false } },
      respond_propose_command: { ok: null },
      respond_ask_user: { ok: null },
    },
  };
}

const panel = (page: Page) => page.getByTestId('chat-panel');
const chatView = (page: Page, id: string) => page.getByTestId(`chat-view-${id}`);

test.describe('chat view', () => {
  test('model text with an <img onerror> and a javascript: link renders inert, streaming and finished', async ({ page }) => {
    const dialogs: string[] = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await boot(page, { config: signedIn() });
    const view = chatView(page, 'c1');
    await expect(view.getByText('Ask anything about your open sessions.', { exact: false })).toBeVisible();
    await view.getByRole('textbox', { name: 'Message' }).fill('check the uplink');
    await view.getByRole('button', { name: 'Send' }).click();
    expect((await calls(page, 'chat_send_message')).map((c) => c.args)).toEqual([
      { chatId: 'c1', text: 'check the uplink' },
    ]);

    const probe = [
      'Look: <img src="x" onerror="window.__xss = 1; alert(1)">',
      '',
      '[click me](javascript:window.__xss=2) and <a href="javascript:alert(3)">raw</a>',
      '',
      '<script>window.__xss = 4</script>',
    ].join('\n');
    // Seven characters at a time, a frame apart, so half-written tags and links are
    // rendered along the way too.
    await page.evaluate(async (chunks) => {
      for (const delta of chunks) {
        window.__corvaneFake!.emit('chat:c1:text-delta', { delta });
        await new Promise((r) => requestAnimationFrame(r));
      }
    }, probe.match(/.{1,7}/gs)!);
    const live = view.getByTestId('chat-live');
    await expect(live).toContainText('<img src="x" onerror="window.__xss = 1; alert(1)">');

    const check = async () => {
      const messages = view.getByTestId('chat-messages');
      await expect(messages.locator('img')).toHaveCount(0);
      await expect(messages.locator('script')).toHaveCount(0);
      // The refused link is left without a target, so a click goes nowhere.
      const link = messages.locator('a', { hasText: 'click me' });
      await expect(link).not.toHaveAttribute('href');
      await link.click();
      await expect(messages).toContainText('<a href="javascript:alert(3)">raw</a>');
      await expect(messages).toContainText('<script>window.__xss = 4</script>');
      expect(await page.evaluate(() => (window as unknown as { __xss?: number }).__xss)).toBeUndefined();
    };
    await check();
    await emitEvent(page, 'chat:c1:completed', {
      usage: { input_uncached: 1200, input_cache_write: 0, input_cache_read: 300, output: 80 },
      stop_reason: 'end_turn',
      rounds: 0,
    });
    await expect(view.getByTestId('chat-live')).toHaveCount(0);
    await expect(view.getByTestId('usage-line')).toHaveText('1.5k in · 80 out · 12% of budget');
    await check();
    expect(dialogs).toEqual([]);
    // Nothing was handed to the system browser either.
    expect((await calls(page)).filter((c) => c.kind === 'plugin' && c.plugin === 'opener')).toEqual([]);
  });

  test('the composer grows and shrinks with its lines, and typing within a line leaves its size alone', async ({ page }) => {
    await boot(page, { config: signedIn() });
    const box = chatView(page, 'c1').getByRole('textbox', { name: 'Message' });
    await box.click();
    const height = () => box.evaluate((e) => e.getBoundingClientRect().height);
    const oneLine = await height();
    // Every write to the box's size makes the engine lay out and draw the whole
    // panel again; within a line there is nothing to write.
    await box.evaluate((e) => {
      const w = window as unknown as { __sizeWrites: number };
      w.__sizeWrites = 0;
      new MutationObserver((m) => (w.__sizeWrites += m.length)).observe(e, { attributes: true, attributeFilter: ['style'] });
    });
    await page.keyboard.type('show interfaces terse');
    await expect(box).toHaveValue('show interfaces terse');
    expect(await page.evaluate(() => (window as unknown as { __sizeWrites: number }).__sizeWrites)).toBe(0);
    expect(await height()).toBe(oneLine);
    // Each new line past the first the box shows grows it (the empty box may
    // already show two, for its placeholder).
    const heights: number[] = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type(`line ${i + 2}`);
      heights.push(await height());
    }
    expect(heights[1]).toBeGreaterThan(heights[0]);
    expect(heights[2]).toBeGreaterThan(heights[1]);
    await box.fill('');
    await expect.poll(height).toBe(oneLine);
  });

  test('the Markdown renderer comes with the first answer; without it the answer reads as plain text', async ({ page }) => {
    for (const fails of [false, true]) {
      if (fails) await page.route(/\/assets\/Markdown-[\w-]{8}\.js$/, (route) => route.abort('failed'));
      await boot(page, { config: signedIn() });
      const view = chatView(page, 'c1');
      await view.getByRole('textbox', { name: 'Message' }).fill('why is bgp down');
      await view.getByRole('textbox', { name: 'Message' }).press('Enter');
      await emitEvent(page, 'chat:c1:text-delta', { delta: 'Checking the **peer**.' });
      const live = view.getByTestId('chat-live');
      if (fails) {
        await expect(live).toHaveText('Checking the **peer**.');
        await expect(live.getByRole('alert')).toHaveCount(0);
      } else {
        await expect(live.locator('strong')).toHaveText('peer');
      }
    }
  });

  test('text before a tool call lands ahead of its bubble; the bubble opens to its input and output', async ({ page }) => {
    await boot(page, { config: signedIn() });
    const view = chatView(page, 'c1');
    await view.getByRole('textbox', { name: 'Message' }).fill('why is bgp down');
    await view.getByRole('textbox', { name: 'Message' }).press('Enter');
    await emitEvent(page, 'chat:c1:text-delta', { delta: 'Checking the **peer**.' });
    await emitEvent(page, 'chat:c1:tool-use-begin', {
      id: 't1',
      call: { tool: 'propose_command', session_id: 's1', command: 'show bgp summary' },
    });
    await emitEvent(page, 'chat:c1:iteration', {
      iteration: 1,
      cumulative_usage: { input_uncached: 900, input_cache_write: 0, input_cache_read: 0, output: 100 },
    });
    await expect(view.getByTestId('activity-line')).toContainText('running · 1 command · ');
    await expect(view.getByTestId('activity-line')).toContainText('1.0k tokens');
    await emitEvent(page, 'chat:c1:tool-use-end', { id: 't1', output: 'Neighbor 10.0.0.2 Idle', is_error: false });
    await emitEvent(page, 'chat:c1:text-delta', { delta: 'The peer is idle.' });
    await emitEvent(page, 'chat:c1:completed', { usage: null, stop_reason: 'end_turn', rounds: 0 });

    const items = view.getByTestId('chat-messages').locator(':scope > *');
    await expect(items).toHaveText([
      'why is bgp down',
      'Checking the peer.',
      /Run command.*show bgp summary/,
      'The peer is idle.',
    ]);
    const bubble = view.getByRole('button', { name: 'Run command succeeded — toggle details' });
    await bubble.click();
    await expect(view.getByTestId('tool-bubble')).toContainText('"command": "show bgp summary"');
    await expect(view.getByTestId('tool-bubble')).toContainText('Neighbor 10.0.0.2 Idle');
  });

  test('tool results read as the terminal showed them, and say who refused a command', async ({ page }) => {
    await boot(page, { config: signedIn() });
    const view = chatView(page, 'c1');
    await view.getByRole('textbox', { name: 'Message' }).fill('check');
    await view.getByRole('button', { name: 'Send' }).click();
    const end = async (id: string, command: string, output: string, executed: boolean) => {
      await emitEvent(page, 'chat:c1:tool-use-begin', { id, call: { tool: 'propose_command', session_id: 's1', command } });
      await emitEvent(page, 'chat:c1:tool-use-end', {
        id,
        output: JSON.stringify({ tool: 'propose_command', output, executed }),
        // As the core flags it: a command that did not run is an error result.
        is_error: !executed,
      });
    };
    await end('t1', 'show int', '<session id="s1" device="core-sw1">\n\x1b]0;title\x07\x1b[1;32mge-0/0/0 up\x1b[0m <img src=x onerror=alert(1)>\n</session>', true);
    await end('t2', 'request system reboot', 'user denied execution', false);
    await end(
      't3',
      'configure',
      "Corvane's policy gate denied this command — the device never received it. configuration mode is blocked. See Policies §junos in your instructions for what this vendor allows.",
      false,
    );
    const bubbles = view.getByTestId('tool-bubble');
    await expect(bubbles).toHaveCount(3);
    await expect(bubbles.nth(1).getByTestId('tool-verdict')).toHaveText('You denied');
    await expect(bubbles.nth(2).getByTestId('tool-verdict')).toHaveText('Policy refused');

    await bubbles.nth(0).getByRole('button').first().click();
    const out = bubbles.nth(0).getByTestId('terminal-text');
    await expect(out).toHaveText('ge-0/0/0 up <img src=x onerror=alert(1)>');
    await expect(out.locator('img')).toHaveCount(0);
    await expect(out.locator('span').first()).toHaveCSS('font-weight', '600');
    await bubbles.nth(1).getByRole('button').first().click();
    await expect(bubbles.nth(1).getByTestId('tool-verdict-text')).toHaveText('You denied “request system reboot”.');
    await bubbles.nth(2).getByRole('button').first().click();
    await expect(bubbles.nth(2).getByTestId('tool-verdict-text')).toHaveText('Policy refused “configure”: configuration mode is blocked');
    // The words the model reads stay with the model.
    await expect(bubbles.nth(2)).not.toContainText('{"tool"');
    await expect(bubbles.nth(2)).not.toContainText('See Policies');
    await expect(bubbles.nth(2)).toContainText('Policy refused “configure”: configuration mode is blocked');
  });

  test('Stop ends the turn at once, keeps the words shown and says so in the chat, whether or not a completion follows', async ({ page }) => {
    await boot(page, { config: signedIn() });
    // Every toast that appears, in order, however short it stays.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __toasts: string[] }).__toasts = seen;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) {
            if (!(n instanceof HTMLElement)) continue;
            const found = n.matches('[data-sonner-toast]') ? [n] : [...n.querySelectorAll('[data-sonner-toast]')];
            for (const t of found) seen.push(t.textContent ?? '');
          }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const toasts = () => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
    const view = chatView(page, 'c1');
    const box = view.getByRole('textbox', { name: 'Message' });
    const items = view.getByTestId('chat-messages').locator(':scope > *');

    // The core aborts the turn and sends nothing more.
    await box.fill('walk the uplinks');
    await box.press('Enter');
    await emitEvent(page, 'chat:c1:text-delta', { delta: 'Half an ans' });
    await expect(view.getByTestId('chat-live')).toHaveText('Half an ans');
    await view.getByRole('button', { name: 'Stop' }).click();
    await expect(view.getByTestId('chat-live')).toHaveCount(0);
    // The words already shown stay, and the chat itself says the turn stopped.
    await expect(items).toHaveText(['walk the uplinks', 'Half an ans', /^Investigation stopped/]);
    await expect(view.getByTestId('activity-line')).toHaveCount(0);
    await expect(view.getByRole('button', { name: 'Send' })).toBeVisible();
    await expect(page.locator('[data-sonner-toast]', { hasText: 'Investigation stopped' })).toHaveCount(1);
    expect((await calls(page, 'chat_cancel')).map((c) => c.args)).toEqual([{ chatId: 'c1' }]);
    // Late text of the stopped turn, then a completion after all: no answer, no second toast.
    await emitEvent(page, 'chat:c1:text-delta', { delta: 'wer' });
    await emitEvent(page, 'chat:c1:completed', { usage: null, stop_reason: 'user_aborted', rounds: 0 });
    await expect(items).toHaveText(['walk the uplinks', 'Half an ans', /^Investigation stopped/]);

    // A turn cancelled elsewhere (not by this Stop) is announced by its completion.
    await box.fill('and the core');
    await box.press('Enter');
    await emitEvent(page, 'chat:c1:text-delta', { delta: 'Looking.' });
    await emitEvent(page, 'chat:c1:completed', { usage: null, stop_reason: 'user_aborted', rounds: 0 });
    await expect(items).toHaveText(['walk the uplinks', 'Half an ans', 'and the core', 'Looking.', /^Investigation stopped/]);
    await expect.poll(toasts).toEqual(['Investigation stopped', 'Investigation stopped']);
    // Stop shows only while a turn runs.
    await expect(view.getByRole('button', { name: 'Stop' })).toHaveCount(0);
  });

  test('a long history draws the rows around the view: the old ones as the user scrolls up, the focused one always', async ({
    page,
  }) => {
    // Mostly one-line bubbles: many rows on screen at once.
    const history = Array.from({ length: 150 }, (_, i) =>
      i % 10 === 0
        ? { role: 'user', text: `question ${i}` }
        : i % 10 === 1
          ? { role: 'assistant', text: `answer **${i}**` }
          : { role: 'tool_use', id: `t${i}`, name: 'read_scrollback', input: { session_id: `s${i}` }, output: 'ok', is_error: false },
    );
    const config = signedIn();
    config.replies!.chat_messages = { ok: history };
    await boot(page, { config });
    const view = chatView(page, 'c1');
    const list = view.getByTestId('chat-messages');
    const rows = list.locator(':scope > *');
    // Every entry is in the list, in order, drawn or not.
    await expect(rows).toHaveCount(150);
    await expect(rows.nth(0)).toHaveText('question 0');
    await expect(rows.nth(141)).toHaveText('answer 141');
    await expect(rows.nth(149)).toHaveText(/Read scrollback.*s149/);
    // No row on screen is left undrawn.
    const undrawnOnScreen = () =>
      list.evaluate((el) => {
        const view = el.getBoundingClientRect();
        return [...el.children].filter((c) => {
          const r = c.getBoundingClientRect();
          return r.bottom > view.top && r.top < view.bottom && c.classList.contains('chat-far');
        }).length;
      });
    // The list shows its end; the oldest rows are not drawn.
    await expect.poll(() => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThanOrEqual(20);
    await expect(rows.nth(149)).toBeInViewport();
    await expect(rows.nth(1)).toHaveClass(/chat-far/);
    await expect(rows.nth(148)).not.toHaveClass(/chat-far/);
    expect(await undrawnOnScreen()).toBe(0);

    // A turn starts; the user scrolls to the top: the rows there are drawn.
    await view.getByRole('textbox', { name: 'Message' }).fill('more');
    await view.getByRole('textbox', { name: 'Message' }).press('Enter');
    await expect(rows).toHaveCount(151);
    await list.hover();
    await expect
      .poll(async () => {
        await page.mouse.wheel(0, -5000);
        return list.evaluate((el) => el.scrollTop);
      })
      .toBe(0);
    await expect(rows.nth(1)).not.toHaveClass(/chat-far/);
    await expect
      .poll(() => rows.nth(1).locator('strong').evaluate((el) => el.checkVisibility({ contentVisibilityAuto: true })))
      .toBe(true);
    await expect(rows.nth(1)).toBeInViewport();
    expect(await undrawnOnScreen()).toBe(0);

    // A bubble up there takes the keyboard focus and keeps it, drawn, when the
    // user goes back to the end and more of the turn arrives.
    const bubble = rows.nth(2).getByRole('button', { name: 'Read scrollback succeeded — toggle details' });
    await bubble.focus();
    await page.keyboard.press('Enter');
    await expect(bubble).toHaveAttribute('aria-expanded', 'true');
    await expect
      .poll(async () => {
        await page.mouse.wheel(0, 5000);
        return list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      })
      .toBeLessThanOrEqual(20);
    for (let t = 0; t < 3; t++) {
      await emitEvent(page, 'chat:c1:tool-use-begin', { id: `n${t}`, call: { tool: 'list_open_sessions' } });
      await emitEvent(page, 'chat:c1:tool-use-end', { id: `n${t}`, output: 'none', is_error: false });
    }
    await expect(rows).toHaveCount(154);
    await expect(rows.nth(1)).toHaveClass(/chat-far/);
    await expect(rows.nth(2)).not.toHaveClass(/chat-far/);
    await expect(bubble).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(bubble).toHaveAttribute('aria-expanded', 'false');
  });

  // Rows change height with no new message: answers drawn as plain text until the
  // renderer arrives (held back here until the history is on screen), another font
  // size, a narrower window; or the list gets shorter under a growing composer. A
  // list at its end stays there; one the user scrolled up in is not pulled down.
  const causes: Array<{ cause: string; change: (page: Page, release: () => void) => Promise<void> }> = [
    {
      cause: 'the answers get their formatting',
      change: async (page, release) => {
        release();
        await expect(chatView(page, 'c1').getByTestId('chat-messages').locator(':scope > *').last().locator('li').first()).toBeVisible();
      },
    },
    {
      cause: 'the font grows',
      change: async (page) => {
        await store(page, 'setChatFontSize', 20);
        await expect(chatView(page, 'c1').getByTestId('chat-messages')).toHaveCSS('font-size', '20px');
      },
    },
    {
      cause: 'the window narrows',
      change: async (page) => {
        const list = chatView(page, 'c1').getByTestId('chat-messages');
        const width = await list.evaluate((el) => el.clientWidth);
        await page.setViewportSize({ width: 1000, height: 900 });
        await expect.poll(() => list.evaluate((el) => el.clientWidth)).toBeLessThan(width);
      },
    },
    {
      cause: 'the composer grows',
      change: async (page) => {
        const box = chatView(page, 'c1').getByRole('textbox', { name: 'Message' });
        const height = await box.evaluate((el) => el.clientHeight);
        await box.fill('show bgp summary\non every\nborder\nrouter');
        await expect.poll(() => box.evaluate((el) => el.clientHeight)).toBeGreaterThan(height);
      },
    },
  ];
  for (const { cause, change } of causes) {
    for (const atEnd of [true, false]) {
      test(`when ${cause}, a list ${atEnd ? 'at its end stays there' : 'read further up is not pulled down'}`, async ({ page }) => {
        let release!: () => void;
        const held = new Promise<void>((r) => (release = r));
        await page.route(/\/assets\/Markdown-[\w-]{8}\.js$/, async (route) => {
          await held;
          await route.continue();
        });
        // Answers long enough to wrap again in a narrower window.
        const answer = (i: number) => `answer ${i}: ${'the uplink flaps and the peer resets with it, '.repeat(3)}\n\n- one\n- two`;
        const history = Array.from({ length: 60 }, (_, i) =>
          i % 2 === 0 ? { role: 'user', text: `question ${i}` } : { role: 'assistant', text: answer(i) },
        );
        const config = signedIn();
        config.replies!.chat_messages = { ok: history };
        await boot(page, { config });
        const list = chatView(page, 'c1').getByTestId('chat-messages');
        const gap = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
        await expect(list.locator(':scope > *')).toHaveCount(60);
        if (cause !== 'the answers get their formatting') {
          release();
          await expect(list.locator(':scope > *').last().locator('li').first()).toBeVisible();
        }
        await expect.poll(gap).toBeLessThanOrEqual(1);
        if (!atEnd) {
          await list.hover();
          await page.mouse.wheel(0, -800);
          await expect.poll(gap).toBeGreaterThan(400);
        }
        await change(page, release);
        if (atEnd) {
          await expect.poll(gap).toBeLessThanOrEqual(1);
        } else {
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          expect(await gap()).toBeGreaterThan(400);
        }
      });
    }
  }

  test('a failed answer to a question stays in the card with the message; the retry sends it', async ({ page }) => {
    await boot(page, { config: signedIn() });
    const view = chatView(page, 'c1');
    // A question for another chat leaves this one alone. Sent again until the view,
    // loaded on first use, listens.
    const card = view.getByRole('region', { name: 'AI question' });
    await expect(async () => {
      await emitEvent(page, 'ask-user:request', { request_id: 'q0', chat_id: 'other', question: 'Not yours?' });
      await emitEvent(page, 'ask-user:request', { request_id: 'q1', chat_id: 'c1', question: 'Which VRF?' });
      await expect(card).toContainText('Which VRF?', { timeout: 1000 });
    }).toPass();
    await expect(view.getByText('Not yours?')).toHaveCount(0);
    await setReply(page, 'respond_ask_user', { err: 'no pending question for q1' });
    const answer = card.getByRole('textbox', { name: 'Your answer' });
    await expect(answer).toBeFocused();
    await answer.fill('  MGMT  ');
    await card.getByRole('button', { name: 'Send answer' }).click();
    await expect(card.getByRole('alert')).toHaveText('no pending question for q1');
    await expect(answer).toHaveValue('  MGMT  ');
    await setReply(page, 'respond_ask_user', { ok: null });
    await answer.press('Enter');
    await expect(card).toHaveCount(0);
    expect((await calls(page, 'respond_ask_user')).map((c) => c.args)).toEqual([
      { args: { request_id: 'q1', answer: 'MGMT' } },
      { args: { request_id: 'q1', answer: 'MGMT' } },
    ]);
    // The end of the turn removes an unanswered question.
    await emitEvent(page, 'ask-user:request', { request_id: 'q2', chat_id: 'c1', question: 'Again?' });
    await expect(card).toBeVisible();
    await emitEvent(page, 'chat:c1:completed', { usage: null, stop_reason: 'end_turn', rounds: 0 });
    await expect(card).toHaveCount(0);
  });
});

test.describe('chat panel', () => {
  test('holds at most eight chats: "+" and Ctrl+T create nothing more until one closes', async ({ page }) => {
    const nine = Array.from({ length: 9 }, (_, i) => ({ chat_id: `c${i + 1}`, model: 'claude-sonnet-5' }));
    await boot(page, { config: signedIn(nine) });
    const tabs = panel(page).getByRole('tab');
    await expect(tabs).toHaveCount(8);
    const plus = panel(page).getByRole('button', { name: 'New chat' });
    await expect(plus).toBeDisabled();
    await expect(plus).toHaveAttribute('title', 'Chat limit reached (8)');
    await page.keyboard.press('Control+t');
    await page.waitForTimeout(200);
    expect(await calls(page, 'chat_create')).toEqual([]);

    // The ninth chat the core holds takes the freed place; closing it frees one.
    await panel(page).getByRole('button', { name: 'Close Chat 8' }).click();
    await expect(tabs).toHaveCount(8);
    await expect(tabs.last()).toHaveText('Chat 9');
    await panel(page).getByRole('button', { name: 'Close Chat 9' }).click();
    await expect(tabs).toHaveCount(7);
    expect((await calls(page, 'chat_destroy')).map((c) => c.args)).toEqual([{ chatId: 'c8' }, { chatId: 'c9' }]);
    await expect(plus).toHaveAttribute('title', 'New chat (Ctrl+T)');
    await plus.click();
    await expect(tabs).toHaveCount(8);
    expect((await calls(page, 'chat_create')).map((c) => c.args)).toEqual([{ model: 'claude-haiku-4-5-20251001' }]);
    await expect(plus).toBeDisabled();
  });

  test('signed out, the panel offers sign-in', async ({ page }) => {
    await boot(page);
    await expect(panel(page)).toContainText('Sign in to Corvane Cloud to chat with the agent.');
    await panel(page).getByRole('button', { name: 'Sign in' }).click();
    expect(await storeState(page, 'signinDialogOpen')).toBe(true);
  });

  // Whether the build names a cloud service decides between "set up a model" and "offline".
  const NOT_CONFIGURED = 'Cloud account is not available: this build names no cloud service';
  const qwen = { reachable: true, models: [{ id: 'ollama:qwen3:8b', name: 'qwen3:8b', tools_capable: true }] };
  const withoutModel: Array<{ name: string; cloudMe: string; localEnabled: boolean; ollama: unknown; shows: string | null }> = [
    {
      name: 'no cloud service, local models off: what is missing and the way to it',
      cloudMe: NOT_CONFIGURED,
      localEnabled: false,
      ollama: qwen,
      shows: 'This build has no cloud service, so the agent needs a model of your own',
    },
    {
      name: 'no cloud service, local models on but none answers',
      cloudMe: NOT_CONFIGURED,
      localEnabled: true,
      ollama: { reachable: false, models: [] },
      shows: 'Local models are on, but no model that can use tools answers right now.',
    },
    {
      name: 'no cloud service, a local model: a chat on it and no word of the cloud',
      cloudMe: NOT_CONFIGURED,
      localEnabled: true,
      ollama: qwen,
      shows: null,
    },
    {
      name: 'a configured cloud service that does not answer: the offline view',
      cloudMe: 'cloud unreachable: connection refused',
      localEnabled: false,
      ollama: qwen,
      shows: 'Corvane Cloud is unreachable.',
    },
  ];
  for (const c of withoutModel) {
    test(c.name, async ({ page }) => {
      await boot(page, {
        config: {
          replies: {
            ...signedIn([]).replies,
            cloud_me: { err: c.cloudMe },
            chat_create: { ok: 'c-local' },
            get_local_models_settings: {
              ok: { enabled: c.localEnabled, base_url: 'http://127.0.0.1:11434', num_ctx: 8192, keep_alive: '5m', env_override: false, warning: null },
            },
            local_models_status: { ok: c.ollama },
            local_endpoints_status: { ok: [] },
          },
        },
      });
      const configured = c.cloudMe !== NOT_CONFIGURED;
      if (c.shows === null) {
        await expect(panel(page).getByRole('tab')).toHaveCount(1);
        expect((await calls(page, 'chat_create')).map((x) => x.args)).toEqual([{ model: 'ollama:qwen3:8b' }]);
        await expect(panel(page)).not.toContainText('unreachable');
        await expect(panel(page)).not.toContainText('Offline');
        return;
      }
      const shown = page.getByTestId(configured ? 'chat-offline' : 'chat-no-model');
      await expect(shown).toContainText(c.shows);
      expect(await calls(page, 'chat_create')).toEqual([]);
      if (configured) {
        await expect(shown.getByRole('button', { name: 'Retry connection' })).toBeVisible();
        return;
      }
      await expect(panel(page)).not.toContainText('unreachable');
      await expect(panel(page).getByRole('button', { name: 'Retry connection' })).toHaveCount(0);
      await shown.getByRole('button', { name: 'Open Settings → Local models' }).click();
      await expect(page.getByRole('tab', { name: 'Local models', selected: true })).toBeVisible();
    });
  }

  for (const localEnabled of [false, true]) {
    test(`offline with local models ${localEnabled ? 'on: a chat on a local model under the banner' : 'off: the offline view'}`, async ({
      page,
    }) => {
      await boot(page, {
        config: {
          replies: {
            ...signedIn([]).replies,
            network_state: { ok: 'disconnected' },
            cloud_me: { err: 'cloud unreachable: connection refused' },
            chat_create: { ok: 'c-local' },
            get_local_models_settings: { ok: { enabled: localEnabled } },
            local_models_status: {
              ok: { reachable: true, models: [{ id: 'ollama:qwen3:8b', name: 'qwen3:8b', tools_capable: true }] },
            },
            local_endpoints_status: { ok: [] },
          },
        },
      });
      if (!localEnabled) {
        await expect(page.getByTestId('chat-offline')).toContainText('Corvane Cloud is unreachable.');
        await page.getByRole('button', { name: 'Retry connection' }).click();
        await expect.poll(async () => (await calls(page, 'network_state')).length).toBeGreaterThanOrEqual(2);
        expect(await calls(page, 'chat_create')).toEqual([]);
        return;
      }
      await expect(panel(page)).toContainText('Cloud unreachable — chatting with local models only.');
      await expect(panel(page).getByRole('tab')).toHaveCount(1);
      expect((await calls(page, 'chat_create')).map((c) => c.args)).toEqual([{ model: 'ollama:qwen3:8b' }]);
      await expect(panel(page).getByRole('combobox', { name: 'Model' })).toHaveValue('ollama:qwen3:8b');
      await expect(panel(page).locator('optgroup')).toHaveAttribute('label', 'Local — your hardware');
    });
  }
});

test.describe('approval dialogs', () => {
  const request = {
    request_id: 'r1',
    chat_id: 'c1',
    session_id: 'gone-session',
    command: 'show   running-config | include bgp',
    gate_decision: 'allow',
    unrestricted: false,
    allow_auto_approve: true,
  };

  test('the command dialog stays open on Escape and outside clicks; only an answer closes it', async ({ page }) => {
    await boot(page, { config: signedIn() });
    await expect(chatView(page, 'c1')).toBeVisible();
    await emitEvent(page, 'propose-command:request', request);
    const dialog = page.getByRole('dialog', { name: 'Approve command?' });
    await expect(dialog).toBeVisible();
    await expect(dialog.getByTestId('approval-command')).toHaveText('show   running-config | include bgp');
    await expect(dialog.getByTitle('gone-session')).toHaveClass(/mono/);

    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await dialog.getByRole('button', { name: 'Approve', exact: true }).focus();
    await page.keyboard.press('Escape');
    await expect(dialog).toBeVisible();
    await expect(dialog.getByRole('button', { name: /close/i })).toHaveCount(0);

    // A pattern that does not compile is refused here, nothing is sent.
    await dialog.getByRole('button', { name: 'Auto-approve matching commands? Expand here' }).click();
    const pattern = dialog.locator('#propose-command-regex-input');
    // The exact command, anchored and escaped, is what a rule starts from.
    await expect(pattern).toHaveValue('^show   running-config \\| include bgp$');
    await expect(dialog.getByTestId('approval-rule-scope')).toHaveText(
      'This rule admits exactly this command and nothing else.',
    );
    await pattern.fill('^show(');
    await dialog.getByRole('button', { name: 'Auto-approve matching', exact: true }).click();
    await expect(dialog.getByRole('alert')).toContainText('Invalid regular expression');
    expect(await calls(page, 'respond_propose_command')).toEqual([]);

    // A failure other than a withdrawn request keeps the dialog with the message.
    await setReply(page, 'respond_propose_command', { err: 'approval channel closed' });
    const approve = dialog.getByRole('button', { name: 'Approve', exact: true });
    await approve.click();
    await expect(dialog.getByRole('alert').last()).toHaveText('approval channel closed');
    await expect(approve).toBeEnabled();
    await setReply(page, 'respond_propose_command', { ok: null });
    await approve.click();
    await expect(dialog).toHaveCount(0);
    expect((await calls(page, 'respond_propose_command')).map((c) => c.args)).toEqual([
      { args: { request_id: 'r1', verdict: { kind: 'approve' } } },
      { args: { request_id: 'r1', verdict: { kind: 'approve' } } },
    ]);
  });

  test('a request of a chat not on screen waits for that chat; a cancel closes both dialogs', async ({ page }) => {
    await boot(page, {
      config: signedIn([
        { chat_id: 'c1', model: 'gpt-5.5' },
        { chat_id: 'c2', model: 'gpt-5.5' },
      ]),
    });
    await expect(panel(page).getByRole('tab')).toHaveCount(2);
    await store(page, 'setActiveChat', 'c2');
    await emitEvent(page, 'propose-command:request', request);
    await emitEvent(page, 'propose-api-call:request', {
      request_id: 'a1',
      chat_id: 'c1',
      session_id: 'unifi',
      path: '/api/s/default/stat/device',
      gate_decision: 'allow',
    });
    await expect(panel(page).getByTitle('Needs command approval')).toBeVisible();
    await expect(page.getByRole('dialog')).toHaveCount(0);
    await page.getByTestId('chat-card-c1').click();
    await expect(page.getByRole('dialog', { name: 'Approve command?' })).toBeVisible();
    await expect(page.getByRole('dialog', { name: 'Approve API request?' })).toBeVisible();
    await emitEvent(page, 'propose-command:cancel', { request_id: 'r1', chat_id: 'c1' });
    await expect(page.getByRole('dialog')).toHaveCount(0);
  });

  test('approving an API call with the box ticked turns on Auto-GET first; a withdrawn request just closes', async ({ page }) => {
    await boot(page, { config: signedIn() });
    await expect(chatView(page, 'c1')).toBeVisible();
    await setReply(page, 'chat_set_auto_approve_gets', { ok: null });
    await setReply(page, 'respond_propose_command', { err: 'no pending approval for a1' });
    await emitEvent(page, 'propose-api-call:request', {
      request_id: 'a1',
      chat_id: 'c1',
      session_id: 'unifi',
      path: '/api/s/default/stat/device',
      gate_decision: 'allow',
    });
    const dialog = page.getByRole('dialog', { name: 'Approve API request?' });
    await dialog.getByRole('checkbox').check();
    await page.keyboard.press('Escape');
    await dialog.getByRole('button', { name: 'Approve', exact: true }).click();
    await expect(dialog).toHaveCount(0);
    const sent = (await calls(page)).filter((c) => c.kind === 'invoke' && c.cmd !== 'chat_messages').map((c) => c.cmd);
    expect(sent.slice(-2)).toEqual(['chat_set_auto_approve_gets', 'respond_propose_command']);
    await expect(panel(page).getByRole('button', { name: 'Auto-GET' })).toBeVisible();
  });
});

test.describe('captures and diff', () => {
  const rows = [
    { id: 'k2', device_id: 'edge-r1', command: 'show run', captured_at: '2026-12-14T07:00:00Z' },
    { id: 'k1', device_id: 'edge-r1', command: 'show run', captured_at: '2026-12-14T06:00:00Z' },
  ];

  test('captures, saves a collection, compares two captures and forgets a deleted one', async ({ page }) => {
    await boot(page, {
      config: {
        replies: {
          list_captures: { ok: rows },
          captures_dir_path: { ok: '/home/netops/.local/share/Corvane/captures' },
          capture_command: { err: 'capture needs an SSH session' },
          delete_capture: { ok: null },
          diff_captures: {
            ok: {
              lines: [
                { op: 'equal', text: 'hostname edge-r1' },
                { op: 'delete', text: 'ntp server 10.0.0.1' },
                { op: 'insert', text: 'ntp server 10.0.0.2' },
              ],
              added: 1,
              removed: 1,
            },
          },
        },
      },
    });
    await page.keyboard.press('Control+k');
    await page.getByTestId('device-connect-edge-r1').click();
    await expect.poll(async () => (await storeState<unknown[]>(page, 'sessions')).length).toBe(1);
    const [session] = await storeState<Array<{ sessionId: string }>>(page, 'sessions');
    await store(page, 'openCaptures', session!.sessionId);

    const dialog = page.getByRole('dialog', { name: 'Captures and diff' });
    await expect(dialog.getByRole('combobox', { name: 'Session' })).toHaveValue(session!.sessionId);
    await expect(dialog).toContainText('Saved to /home/netops/.local/share/Corvane/captures');
    await dialog.getByRole('button', { name: 'Capture', exact: true }).click();
    await expect(page.getByText('Capture failed: capture needs an SSH session')).toBeVisible();
    expect((await calls(page, 'capture_command')).map((c) => c.args)).toEqual([
      { sessionId: session!.sessionId, command: 'show running-config' },
    ]);

    await dialog.getByRole('textbox', { name: 'New collection name' }).fill(' Daily ');
    await dialog.getByRole('textbox', { name: 'Collection commands' }).fill('show version\n\n  show ip route ');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await expect(dialog.getByText('Daily (2)')).toBeVisible();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('corvane.collections') ?? 'null'));
    expect(stored).toMatchObject([{ name: 'Daily', commands: ['show version', 'show ip route'] }]);

    const compare = dialog.getByRole('button', { name: 'Compare' });
    await dialog.getByRole('combobox', { name: 'Old (A)' }).selectOption('k1');
    await dialog.getByRole('combobox', { name: 'New (B)' }).selectOption('k1');
    await expect(compare).toBeDisabled();
    await dialog.getByRole('combobox', { name: 'New (B)' }).selectOption('k2');
    await compare.click();
    const diff = dialog.getByTestId('diff-view');
    await expect(diff).toContainText('+1 -1');
    await expect(diff.locator('.diff-line')).toHaveText(['  hostname edge-r1', '- ntp server 10.0.0.1', '+ ntp server 10.0.0.2']);
    expect((await calls(page, 'diff_captures')).map((c) => c.args)).toEqual([{ a: 'k1', b: 'k2' }]);

    // Deleting the capture chosen as A unchooses it.
    await dialog.getByRole('button', { name: 'Delete capture from edge-r1' }).last().click();
    await expect(dialog.getByRole('combobox', { name: 'Old (A)' })).toHaveValue('');
    await expect(compare).toBeDisabled();
    expect((await calls(page, 'delete_capture')).map((c) => c.args)).toEqual([{ id: 'k1' }]);

    // Closed and opened again, the dialog keeps its diff.
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await store(page, 'openCaptures');
    await expect(dialog.getByTestId('diff-view')).toContainText('+1 -1');
  });
});
