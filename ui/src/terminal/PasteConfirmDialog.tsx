import { Modal, ModalTitle } from '../lib/Modal';
import { useEffect, useMemo, useRef, useState } from 'react';
import { countLines } from './bytes';
import { findMatches, pushSnapshot, replaceAll, replaceOne } from './pasteFind';

interface Props {
  open: boolean;
  text: string;
  onClose(): void;
  onConfirm(text: string): void;
  // Where the focus goes once the dialog has closed (while open, the dialog
  // keeps the focus inside itself).
  onCloseFocus?(): void;
}

// Holds back a paste of several lines: shows how many would run, lets the user
// edit them (with find and replace), then pastes exactly what is in the box.
export function PasteConfirmDialog({ open, text: initial, onClose, onConfirm, onCloseFocus }: Props) {
  const [text, setText] = useState(initial);
  const [findOpen, setFindOpen] = useState(false);
  const [term, setTerm] = useState('');
  const [replacement, setReplacement] = useState('');
  const [matchCase, setMatchCase] = useState(false);
  const [wholeWord, setWholeWord] = useState(false);
  const [index, setIndex] = useState(0);
  const [navigated, setNavigated] = useState(false);
  const [snapshots, setSnapshots] = useState<string[]>([]);
  const area = useRef<HTMLTextAreaElement>(null);
  const findField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setText(initial);
    setFindOpen(false);
    setTerm('');
    setReplacement('');
    setMatchCase(false);
    setWholeWord(false);
    setIndex(0);
    setNavigated(false);
    setSnapshots([]);
  }, [open, initial]);

  const matches = useMemo(() => findMatches(text, term, matchCase, wholeWord), [text, term, matchCase, wholeWord]);
  const current = matches.length === 0 ? null : Math.min(index, matches.length - 1);
  const resetFind = () => {
    setIndex(0);
    setNavigated(false);
  };

  const select = (start: number, end: number, source = text) => {
    const el = area.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(start, end);
    const lineHeight = parseFloat(getComputedStyle(el).lineHeight) || 16;
    const line = source.slice(0, start).split('\n').length - 1;
    el.scrollTop = Math.max(0, line * lineHeight - Math.max(0, el.clientHeight / 2 - lineHeight / 2));
  };

  const step = (dir: 1 | -1) => {
    if (matches.length === 0) return;
    let i = current ?? 0;
    if (navigated) i = (i + dir + matches.length) % matches.length;
    setIndex(i);
    setNavigated(true);
    select(matches[i].start, matches[i].end);
  };

  const openFind = () => {
    const el = area.current;
    if (el && el.selectionStart !== el.selectionEnd) {
      const sel = text.slice(el.selectionStart, el.selectionEnd);
      if (!/[\r\n]/.test(sel)) {
        setTerm(sel);
        resetFind();
      }
    }
    setFindOpen(true);
    requestAnimationFrame(() => {
      findField.current?.focus();
      findField.current?.select();
    });
  };

  const replace = () => {
    if (current === null) return;
    setSnapshots((s) => pushSnapshot(s, text));
    const r = replaceOne(text, matches[current], replacement, term, matchCase, wholeWord);
    setText(r.text);
    setIndex(r.index);
    setNavigated(true);
    if (r.matches.length > 0) {
      const m = r.matches[r.index];
      requestAnimationFrame(() => select(m.start, m.end, r.text));
    }
  };

  const replaceEvery = () => {
    if (matches.length === 0) return;
    setSnapshots((s) => pushSnapshot(s, text));
    setText(replaceAll(text, matches, replacement));
    resetFind();
  };

  const undo = () => {
    if (snapshots.length === 0) return;
    setText(snapshots[snapshots.length - 1]);
    setSnapshots((s) => s.slice(0, -1));
    resetFind();
  };

  const n = countLines(text);
  const counter = term === '' ? '' : matches.length === 0 ? 'No matches' : `${(current ?? 0) + 1} of ${matches.length}`;

  return (
    <Modal
      open={open}
      onDismiss={onClose}
      className="dialog dialog--wide"
      testId="paste-dialog"
      aria-describedby={undefined}
      returnFocus={() => {
        onCloseFocus?.();
        return document.activeElement instanceof HTMLElement ? document.activeElement : null;
      }}
      onEscapeKeyDown={(e) => {
        if (findOpen) {
          e.preventDefault();
          setFindOpen(false);
          area.current?.focus();
        }
      }}
      onKeyDown={(e) => {
        const mod = e.metaKey !== e.ctrlKey;
        if (mod && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'f') {
          e.preventDefault();
          openFind();
        } else if (e.key === 'F3' && !e.altKey && !e.metaKey && !e.ctrlKey && findOpen && matches.length > 0) {
          e.preventDefault();
          step(e.shiftKey ? -1 : 1);
        }
      }}
    >
      <ModalTitle className="dialog-title">Paste multi-line content?</ModalTitle>
      <p className="dialog-text">
        The clipboard contains <strong data-testid="paste-line-count">{n}</strong> lines. Pasting executes each newline
        as a separate command on the remote shell. You can edit the text below first — what you paste is exactly
        what&apos;s sent.
      </p>
      <div className="paste-find-toggle">
        <button
          type="button"
          className="button button--ghost"
          title="Find & replace (Ctrl+F)"
          onClick={() => (findOpen ? setFindOpen(false) : openFind())}
        >
          Find &amp; replace
        </button>
      </div>
      {findOpen && (
        <div className="paste-find">
          <div className="paste-find-row">
            <input
              ref={findField}
              className="input"
              aria-label="Find"
              placeholder="Find"
              value={term}
              onChange={(e) => {
                setTerm(e.target.value);
                resetFind();
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  if (term !== '') step(e.shiftKey ? -1 : 1);
                } else if (e.key === 'ArrowDown') {
                  e.preventDefault();
                  step(1);
                } else if (e.key === 'ArrowUp') {
                  e.preventDefault();
                  step(-1);
                }
              }}
            />
            <span className="paste-find-count">{counter}</span>
            <button type="button" className="button button--ghost" title="Find previous (Shift+Enter / ↑)" onClick={() => step(-1)}>
              ↑
            </button>
            <button type="button" className="button button--ghost" title="Find next (Enter / ↓)" onClick={() => step(1)}>
              ↓
            </button>
            <label>
              <input
                type="checkbox"
                checked={matchCase}
                onChange={(e) => {
                  setMatchCase(e.target.checked);
                  resetFind();
                }}
              />
              Match case
            </label>
            <label>
              <input
                type="checkbox"
                checked={wholeWord}
                onChange={(e) => {
                  setWholeWord(e.target.checked);
                  resetFind();
                }}
              />
              Whole word
            </label>
            <button
              type="button"
              className="button button--ghost"
              title="Close find (Esc)"
              onClick={() => {
                setFindOpen(false);
                area.current?.focus();
              }}
            >
              ✕
            </button>
          </div>
          <div className="paste-find-row">
            <input
              className="input"
              aria-label="Replace with"
              placeholder="Replace with"
              value={replacement}
              onChange={(e) => setReplacement(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  replace();
                }
              }}
            />
            <button type="button" className="button" disabled={current === null} onClick={replace}>
              Replace
            </button>
            <button type="button" className="button" disabled={matches.length === 0} onClick={replaceEvery}>
              Replace all
            </button>
            {snapshots.length > 0 && (
              <button type="button" className="button" onClick={undo}>
                Undo
              </button>
            )}
          </div>
        </div>
      )}
      <textarea
        ref={area}
        className="input mono paste-text"
        data-testid="paste-text"
        wrap="off"
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <div className="dialog-buttons">
        <button type="button" className="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button button--primary" disabled={text === ''} onClick={() => onConfirm(text)}>
          Paste
        </button>
      </div>
    </Modal>
  );
}
