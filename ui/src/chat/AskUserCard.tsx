// The agent's question to the user, inline in its chat. A failed answer stays in
// the box with the core's message, so the user can send it again.
import { MessageCircleQuestion, TriangleAlert } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import { useEvent } from '../ipc/useEvent';
import * as cmd from '../ipc/commands';
import { sendKeyAction } from './format';

interface Question {
  request_id: string;
  chat_id: string;
  question: string;
}

export function AskUserCard({ chatId, sendOnEnter }: { chatId: string; sendOnEnter: boolean }) {
  const [q, setQ] = useState<Question | null>(null);
  const [answer, setAnswer] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const shownId = useRef<string | null>(null);
  const show = (next: Question | null) => {
    shownId.current = next?.request_id ?? null;
    setQ(next);
    setAnswer('');
    setBusy(false);
    setError(null);
  };

  useEvent<Question>('ask-user:request', (p) => {
    if (!p || p.chat_id !== chatId || typeof p.request_id !== 'string') return;
    show({ request_id: p.request_id, chat_id: p.chat_id, question: String(p.question ?? '') });
  });
  useEvent(`chat:${chatId}:completed`, () => show(null));
  useEffect(() => {
    if (q) box.current?.focus();
  }, [q]);

  if (!q) return null;
  const blocked = busy || answer.trim() === '';
  const send = async () => {
    if (blocked) return;
    setBusy(true);
    setError(null);
    const requestId = q.request_id;
    try {
      await cmd.respondAskUser({ request_id: requestId, answer: answer.trim() });
    } catch (e) {
      // Only while this question is still the one shown.
      if (shownId.current === requestId) {
        setError(errorText(e));
        setBusy(false);
      }
      return;
    }
    if (shownId.current === requestId) show(null);
  };

  return (
    <section className="ask-user-card" aria-label="AI question">
      <div className="ask-user-question">
        <MessageCircleQuestion size={16} />
        <span>{q.question}</span>
      </div>
      <div className="ask-user-warning text-amber" role="note">
        <TriangleAlert size={12} /> Don't type passwords, keys, or other secrets — your answer is sent to the AI.
      </div>
      <textarea
        ref={box}
        rows={2}
        className="chat-input"
        aria-label="Your answer"
        placeholder={
          sendOnEnter ? 'Type your answer (Enter to send, Shift+Enter for a new line)' : 'Type your answer (Ctrl+Enter to send)'
        }
        value={answer}
        onChange={(e) => setAnswer(e.target.value)}
        onKeyDown={(e) => {
          const action = sendKeyAction({ ...e, isComposing: e.nativeEvent.isComposing }, sendOnEnter, blocked);
          if (action === 'none') return;
          e.preventDefault();
          if (action === 'send') void send();
        }}
      />
      {error !== null && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
      <div className="row-buttons">
        <button type="button" className="button button--primary" disabled={blocked} onClick={() => void send()}>
          Send answer
        </button>
      </div>
    </section>
  );
}
