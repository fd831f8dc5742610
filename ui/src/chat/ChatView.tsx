// The conversation of one chat: history, the live answer, tool bubbles, cards and
// the composer. Events change a ref at once; the screen follows once per frame.
import { useQuery } from '@tanstack/react-query';
import {
  type ClipboardEvent,
  type FocusEvent,
  memo,
  startTransition,
  type UIEvent,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
} from 'react';
import { errorText } from '../bridge/errors';
import { subscribe } from '../bridge/core';
import * as cmd from '../ipc/commands';
import { accountDataQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { notifyError, notifyFailure, notifyInfo } from '../notify/toast';
import { ui, useInterface } from '../store';
import { AskUserCard } from './AskUserCard';
import { LazyView, lazyNamed } from '../lib/lazy';
import { appendPrompt, compactTokens, countdown, elapsed, sendKeyAction } from './format';
import * as st from './stream';
import { ToolUseBubble } from './ToolUseBubble';

// The Markdown renderer and its code highlighting come with the first answer (or
// the first question sent); an empty chat panel at start does without them.
const MarkdownText = lazyNamed(() => import('./Markdown'), 'AssistantText');

// Until the renderer is there, and if it cannot load, the answer reads as plain text.
function AssistantText({ text, live }: { text: string; live: boolean }) {
  const plain = <span className="chat-plain">{text}</span>;
  return (
    <LazyView what="answer formatting" fallback={plain} failed={plain}>
      <MarkdownText text={text} live={live} />
    </LazyView>
  );
}

const refetchAccount = () => queryClient.invalidateQueries({ queryKey: queryKeys.cloudMe });

const nextFrame: (f: () => void) => void =
  typeof requestAnimationFrame === 'function' ? (f) => requestAnimationFrame(f) : (f) => setTimeout(f, 16);

// The stream state of one view: `apply` changes it at once (events between two
// frames accumulate), the rendered copy is refreshed from the next animation frame.
function useStream() {
  const ref = useRef(st.initialStream);
  const [shown, setShown] = useState(st.initialStream);
  const pending = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const apply = useCallback((f: (s: st.ChatStreamState) => st.ChatStreamState) => {
    ref.current = f(ref.current);
    if (pending.current) return;
    pending.current = true;
    nextFrame(() => {
      pending.current = false;
      // A transition: React renders it in slices that yield to the page, so a
      // large batch of events never holds the main thread for long.
      if (alive.current) startTransition(() => setShown(ref.current));
    });
  }, []);
  return { ref, shown, apply };
}

// One entry of the list. The live answer is drawn by the same row under the key
// its message will get, so when it is finished React keeps its blocks instead of
// rendering the whole answer anew. A far row keeps its element and its last size
// but is not drawn (see `drawnSpan`).
const MessageItem = memo(function MessageItem({
  m,
  live = false,
  far = false,
}: {
  m: st.ChatMessage;
  live?: boolean;
  far?: boolean;
}) {
  const farClass = far ? ' chat-far' : '';
  if (m.role === 'user')
    return (
      <div className={`chat-user${farClass}`} data-key={m.key}>
        {m.text}
      </div>
    );
  if (m.role === 'assistant')
    return (
      <div className={`chat-assistant md${farClass}`} data-key={m.key} data-testid={live ? 'chat-live' : undefined}>
        <AssistantText text={m.text} live={live} />
        {live && <span className="chat-caret" aria-hidden="true" />}
      </div>
    );
  return (
    <ToolUseBubble
      rowKey={m.key}
      far={far}
      name={m.name}
      input={m.input}
      output={m.output}
      isError={m.is_error}
    />
  );
});

// The rows in groups of a fixed size, each group re-rendered only when one of its
// own entries changed: a frame of a long turn touches the last group, not every
// row. Groups draw no element of their own, so the list stays flat. The live
// answer sits in the group its message will be in, under the same key.
const GROUP = 32;

const RowGroup = memo(
  function RowGroup({ items, live, far }: { items: st.ChatMessage[]; live: st.ChatMessage | null; far: string }) {
    // One keyed array, so the live row is still the same row once it is a message.
    const rows = items.map((m, i) => <MessageItem key={m.key} m={m} far={far[i] === '1'} />);
    if (live) rows.push(<MessageItem key={live.key} m={live} live />);
    return <>{rows}</>;
  },
  (a, b) =>
    a.live === b.live &&
    a.far === b.far &&
    a.items.length === b.items.length &&
    a.items.every((m, i) => m === b.items[i]),
);

function rowGroups(messages: st.ChatMessage[], live: st.ChatMessage | null, near: (i: number) => boolean) {
  const groups = [];
  const count = Math.floor((messages.length + (live ? 1 : 0) + GROUP - 1) / GROUP);
  for (let g = 0; g < count; g++) {
    const items = messages.slice(g * GROUP, (g + 1) * GROUP);
    let far = '';
    for (let i = 0; i < items.length; i++) far += near(g * GROUP + i) ? '0' : '1';
    groups.push(<RowGroup key={g} items={items} live={g === count - 1 ? live : null} far={far} />);
  }
  return groups;
}

// A long history is drawn only around what is on screen: the last rows (where a
// turn streams) and, while the user reads further up, the rows around that place
// and the row holding the keyboard focus. The others stay in the list, in order,
// at the size they last had, but style, layout and paint skip them, so a frame
// costs the same after hundreds of rows as after a few. How many rows are drawn
// at the end and around the view: enough to fill the view one and a half times over at the
// smallest row height (a one-line bubble), and never fewer than 40.
const MIN_ROW_PX = 24;
const drawnSpan = (viewHeight: number) => Math.max(40, Math.ceil((viewHeight * 1.5) / MIN_ROW_PX));

export function ChatView({ chatId, active }: { chatId: string; active: boolean }) {
  const { ref, shown, apply } = useStream();
  const fontSize = useInterface((s) => s.preferences.chatFontSize) ?? 14;
  const sendOnEnter = useInterface((s) => s.preferences.chatSendOnEnter);

  useEffect(() => {
    apply((s) => st.viewReset(s));
    let live = true;
    cmd.chatMessages(chatId).then(
      (list) => live && apply((s) => st.loaded(s, st.fromWire(list))),
      (e) => live && apply((s) => st.failed(s, errorText(e))),
    );
    const on = (suffix: string, h: (p: Record<string, unknown>) => void) =>
      subscribe<Record<string, unknown>>(`chat:${chatId}:${suffix}`, (m) => h(m.payload ?? {}));
    const offs = [
      on('text-delta', (p) => apply((s) => st.textDelta(s, p.delta))),
      on('tool-use-begin', (p) => apply((s) => st.toolBegin(s, p.id, p.call))),
      on('tool-use-end', (p) => apply((s) => st.toolEnd(s, p))),
      on('iteration', (p) => apply((s) => st.iteration(s, p))),
      on('completed', (p) => {
        // A turn the user stopped here was announced by Stop already.
        const announced = ref.current.discarding;
        apply((s) => st.completed(s, p));
        refetchAccount();
        if (p.stop_reason === 'user_aborted') {
          if (!announced) notifyInfo('Investigation stopped');
        } else if (p.stop_reason === 'stream_timeout') {
          notifyInfo("The model's response timed out", { description: 'Continue to retry from where it left off.' });
        }
      }),
      on('error', (p) => {
        const message = typeof p.message === 'string' ? p.message : errorText(p.message);
        apply((s) => st.errored(s, p.kind, message));
        if (p.kind === 'spend_paused') {
          refetchAccount();
          notifyInfo('AI paused — usage safety limit', { description: message });
        } else if (p.kind === 'provider_transient') {
          notifyInfo('AI provider hiccup', { description: message });
        } else {
          notifyError('Chat error', { description: message });
        }
      }),
    ];
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [chatId, apply]);

  const send = useCallback(
    (text: string) => {
      const t = text.trim();
      if (t === '') return;
      apply((s) => st.sent(s, t, Date.now()));
      // Fetched while the model thinks, so the answer rarely waits for it.
      void MarkdownText.preload().catch(() => undefined);
      cmd.chatSendMessage(chatId, t).catch((e) => apply((s) => st.failed(s, errorText(e))));
    },
    [chatId, apply],
  );
  // The core ends a cancelled turn without a further event as a rule, so the stop
  // is announced here, once; a completion the cancel still produces is not.
  const stop = useCallback(() => {
    if (!ref.current.isStreaming) return;
    cmd.chatCancel(chatId).catch(() => {});
    apply(st.stopped);
    notifyInfo('Investigation stopped');
  }, [chatId, ref, apply]);
  const typed = useCallback(() => ref.current.error !== null && apply(st.clearError), [ref, apply]);

  // Follow the end unless the user scrolled up. The scroll is made at the start
  // of the next frame, where the layout it needs is the one the frame does
  // anyway, rather than forcing one in the middle of React's commit.
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const lastTop = useRef(0);
  const following = useRef(false);
  useLayoutEffect(() => {
    if (!stick.current || following.current) return;
    following.current = true;
    nextFrame(() => {
      following.current = false;
      const el = list.current;
      if (!el || !stick.current) return;
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    });
  }, [shown.messages, shown.streamingText]);
  // A row also changes height by itself: an answer drawn as plain text until its
  // renderer arrives, an image, a font, a far row drawn again; and the list itself
  // gets shorter when the composer grows. A list at its end stays there; the
  // observer runs after layout and before paint, so no frame shows it short.
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const pin = () => {
      if (!stick.current) return;
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    };
    const sizes = new ResizeObserver(pin);
    sizes.observe(el);
    for (const row of el.children) sizes.observe(row);
    const rows = new MutationObserver((changes) => {
      for (const c of changes) {
        c.addedNodes.forEach((n) => n instanceof Element && sizes.observe(n));
        c.removedNodes.forEach((n) => n instanceof Element && sizes.unobserve(n));
      }
    });
    rows.observe(el, { childList: true });
    return () => {
      rows.disconnect();
      sizes.disconnect();
    };
  }, []);
  // Only the user's own scrolling up lets go of the end. The list also moves up
  // by itself when its end shrinks for a moment (a half-written table becoming
  // one), and by the time that scroll event comes more text may lie below.
  const userAt = useRef(-Infinity);
  const byUser = useCallback(() => {
    userAt.current = performance.now();
  }, []);
  // The first row on screen while the user reads further up (null while the list
  // follows its end), and the row holding the keyboard focus: both stay drawn.
  const [around, setAround] = useState<number | null>(null);
  const [focused, setFocused] = useState<string | null>(null);
  const rowCount = useRef(0);
  const [viewHeight, setViewHeight] = useState(0);
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const watch = new ResizeObserver(([e]) => e && setViewHeight(Math.round(e.contentRect.height)));
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  const span = drawnSpan(viewHeight);
  const onScroll = useCallback((e: UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    const top = el.scrollTop;
    if (el.scrollHeight - top - el.clientHeight <= 20) stick.current = true;
    else if (top < lastTop.current && performance.now() - userAt.current < 1000) stick.current = false;
    lastTop.current = top;
    if (stick.current) {
      setAround(null);
      return;
    }
    // The rows are the list's first children, in order: halve to the first one
    // whose end is below the top of the view.
    const edge = el.getBoundingClientRect().top;
    let lo = 0;
    let hi = rowCount.current;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const row = el.children[mid];
      if (row && row.getBoundingClientRect().bottom <= edge) lo = mid + 1;
      else hi = mid;
    }
    setAround((a) => (a !== null && Math.abs(a - lo) < span / 4 ? a : lo));
  }, [span]);
  const onFocus = useCallback((e: FocusEvent) => {
    const key = (e.target as Element).closest?.('[data-key]')?.getAttribute('data-key') ?? null;
    setFocused(key);
  }, []);
  const onBlur = useCallback((e: FocusEvent<HTMLDivElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(null);
  }, []);

  const s = shown;
  const empty = s.messages.length === 0 && !s.isStreaming;
  const live: st.ChatMessage | null =
    s.isStreaming && s.streamingText !== '' ? { role: 'assistant', text: s.streamingText, key: s.liveKey } : null;
  const total = s.messages.length + (live ? 1 : 0);
  rowCount.current = total;
  const focusedAt = focused === null ? -1 : s.messages.findIndex((m) => m.key === focused);
  const near = (i: number) =>
    i >= total - span || i === focusedAt || (around !== null && i >= around - span && i <= around + span);
  const rows = rowGroups(s.messages, live, near);
  return (
    <div className="chat-view" hidden={!active} data-testid={`chat-view-${chatId}`}>
      <div
        ref={list}
        className="chat-messages"
        style={{ fontSize }}
        data-testid="chat-messages"
        onScroll={onScroll}
        onWheel={byUser}
        onTouchMove={byUser}
        onKeyDown={byUser}
        onPointerDown={byUser}
        onFocus={onFocus}
        onBlur={onBlur}
      >
        {empty && (
          <p className="chat-empty">
            Ask anything about your open sessions. Commands the agent proposes run only after your explicit approval.
          </p>
        )}
        {rows}
        {s.stopped && !s.isStreaming && (
          <p className="chat-stopped" role="status" data-testid="chat-stopped">
            Investigation stopped. Send a message to go on.
          </p>
        )}
        {s.error !== null && (
          <div className="error-box error-box--failure" role="alert">
            {s.error}
          </div>
        )}
        <AskUserCard chatId={chatId} sendOnEnter={sendOnEnter} />
        {s.pausedAtCheckpoint && !s.isStreaming && (
          <div className="chat-checkpoint" data-testid="checkpoint-card">
            <p>
              Paused after {s.pausedAtCheckpoint.rounds} {s.pausedAtCheckpoint.rounds === 1 ? 'command' : 'commands'} (
              {compactTokens(s.pausedAtCheckpoint.tokens)} tokens).
            </p>
            <p className="text-muted">
              The investigation is still going. Continue to let it keep working, or stop here.
            </p>
            <div className="row-buttons">
              <button
                type="button"
                className="button button--primary"
                onClick={() => {
                  apply(st.clearCheckpoint);
                  send('continue');
                }}
              >
                Continue
              </button>
              <button type="button" className="button" onClick={() => apply(st.clearCheckpoint)}>
                Stop
              </button>
            </div>
          </div>
        )}
      </div>
      <SpendPauseBanner />
      {s.isStreaming && <ActivityLine startedAt={s.streamStartedAt} rounds={s.rounds} tokens={s.liveTokens} />}
      <Composer
        active={active}
        streaming={s.isStreaming}
        sendOnEnter={sendOnEnter}
        usage={s.lastUsage}
        onSend={send}
        onStop={stop}
        onType={typed}
      />
    </div>
  );
}

function useNow(on: boolean) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [on]);
  return now;
}

function ActivityLine({ startedAt, rounds, tokens }: { startedAt: number | null; rounds: number; tokens: number }) {
  const now = useNow(true);
  return (
    <div className="chat-activity text-xs text-muted" data-testid="activity-line">
      <span className="chat-pulse" aria-hidden="true" />
      running · {rounds > 0 && `${rounds} ${rounds === 1 ? 'command' : 'commands'} · `}
      {elapsed(startedAt === null ? 0 : now - startedAt)} · {compactTokens(tokens)} tokens
    </div>
  );
}

function UsageLine({ usage }: { usage: st.Usage | null }) {
  const account = useQuery(accountDataQuery);
  const percent = account.data?.usage?.percent_of_budget;
  return (
    <span className="text-xs text-muted" data-testid="usage-line">
      {usage
        ? `${compactTokens(usage.input_uncached + usage.input_cache_read + usage.input_cache_write)} in · ${compactTokens(usage.output)} out`
        : 'no usage yet'}
      {typeof percent === 'number' && (
        <span className={percent >= 90 ? 'text-amber' : undefined}> · {percent}% of budget</span>
      )}
    </span>
  );
}

function SpendPauseBanner() {
  const account = useQuery(accountDataQuery);
  const until = account.data?.spend_pause_until ?? null;
  const paused = typeof until === 'number' && until * 1000 > Date.now();
  const now = useNow(paused);
  const [busy, setBusy] = useState(false);
  const [capped, setCapped] = useState<number | null>(null);
  const active = typeof until === 'number' && until * 1000 > now;
  useEffect(() => {
    // When the pause runs out, ask for the account once more.
    if (typeof until !== 'number') return;
    const left = until * 1000 - Date.now();
    if (left <= 0) return;
    const t = setTimeout(() => void refetchAccount(), left);
    return () => clearTimeout(t);
  }, [until]);
  if (!active || typeof until !== 'number') return null;
  const time = countdown(until, now);
  const isCapped = capped === until;
  const resume = async () => {
    setBusy(true);
    try {
      await cmd.cloudResumeSpendPause();
      await refetchAccount();
    } catch (e) {
      if (errorText(e).includes('resume_cap_exceeded')) setCapped(until);
      else notifyFailure("Couldn't resume", e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="chat-spend-pause" role="status" data-testid="spend-pause-banner">
      <div className="font-medium">AI paused — usage safety limit</div>
      {isCapped ? (
        <p>
          A burst of unusually high usage tripped Corvane's safety limit, and you've used your resumes for this hour.
          This isn't an outage — AI unlocks automatically in {time}.
        </p>
      ) : (
        <>
          <p>
            A burst of unusually high usage tripped Corvane's safety limit (this protects against runaway usage — it
            isn't an outage). AI unlocks automatically in {time}, or resume now.
          </p>
          <button type="button" className="button" disabled={busy} onClick={resume}>
            {busy ? 'Resuming…' : 'Resume now'}
          </button>
        </>
      )}
    </div>
  );
}

// Memoised: the list changes every frame while text streams, the composer not.
const Composer = memo(function Composer({
  active,
  streaming,
  sendOnEnter,
  usage,
  onSend,
  onStop,
  onType,
}: {
  active: boolean;
  streaming: boolean;
  sendOnEnter: boolean;
  usage: st.Usage | null;
  onSend(text: string): void;
  onStop(): void;
  onType(): void;
}) {
  const [text, setText] = useState('');
  const box = useRef<HTMLTextAreaElement>(null);
  const prompt = useInterface((s) => s.pendingAgentPrompt);

  // Collapsing the box to measure it changes the panel's layout twice per
  // keystroke, and the engine then lays out and draws the whole panel again:
  // without a GPU that took longer than a key, and typing fell seconds behind.
  // So the box is collapsed only when text went, and its height written only
  // when it changes.
  const measured = useRef(0);
  const grow = () => {
    const el = box.current;
    if (!el) return;
    if (text.length < measured.current) el.style.height = 'auto';
    measured.current = text.length;
    // The written height takes the border in; the measured one leaves it out.
    const border = el.offsetHeight - el.clientHeight;
    const height = `${Math.min(el.scrollHeight + border, 144)}px`;
    if (el.style.height !== height) el.style.height = height;
  };
  useLayoutEffect(grow, [text]);

  useEffect(() => {
    if (!active || prompt === null) return;
    const taken = ui().consumeAgentPrompt();
    if (taken === null) return;
    setText((t) => appendPrompt(t, taken));
    box.current?.focus();
  }, [active, prompt]);

  const submit = () => {
    const t = text;
    setText('');
    setPasteNote(null);
    onSend(t);
  };

  // A secret pasted into a message leaks as much as one a device prints: the
  // paste is redacted before it joins the text, and the composer says so.
  const [pasteNote, setPasteNote] = useState<string | null>(null);
  const paste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = e.clipboardData.getData('text/plain');
    if (pasted === '') return;
    e.preventDefault();
    const el = e.currentTarget;
    const start = el.selectionStart;
    const end = el.selectionEnd;
    cmd
      .chatRedactPaste(pasted)
      .then((r) => {
        setText((t) => t.slice(0, start) + r.text + t.slice(end));
        setPasteNote(
          r.redacted > 0
            ? `${r.redacted} secret${r.redacted === 1 ? '' : 's'} in the pasted text ${r.redacted === 1 ? 'was' : 'were'} replaced by [REDACTED] markers.`
            : null,
        );
        onType();
      })
      .catch((err: unknown) => notifyError('Paste failed', { description: errorText(err) }));
  };

  return (
    <div className="chat-composer">
      <textarea
        ref={box}
        rows={1}
        className="chat-input"
        aria-label="Message"
        placeholder={
          sendOnEnter ? 'Ask anything (Enter to send, Shift+Enter for a new line)' : 'Ask anything (Ctrl+Enter to send)'
        }
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          onType();
        }}
        onPaste={paste}
        onKeyDown={(e) => {
          const action = sendKeyAction(
            { ...e, isComposing: e.nativeEvent.isComposing },
            sendOnEnter,
            streaming || text.trim() === '',
          );
          if (action === 'none') return;
          e.preventDefault();
          if (action === 'send') submit();
        }}
      />
      {pasteNote && (
        <div className="chat-paste-note" role="status">
          {pasteNote}
        </div>
      )}
      <div className="chat-composer-row">
        <UsageLine usage={usage} />
        {streaming ? (
          <button type="button" className="button" onClick={onStop}>
            Stop
          </button>
        ) : (
          <button type="button" className="button button--primary" disabled={text.trim() === ''} onClick={submit}>
            Send
          </button>
        )}
      </div>
    </div>
  );
});
