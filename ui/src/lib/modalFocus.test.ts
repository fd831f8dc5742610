// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { nextTabStop, tabbables } from './modalFocus';

function dialog(html: string) {
  const root = document.createElement('div');
  root.innerHTML = html;
  document.body.replaceChildren(root);
  return root;
}

describe('Tab inside a modal', () => {
  it('lists only the controls that take focus: no disabled, hidden, tabindex -1 or hidden input', () => {
    const root = dialog(`
      <input id="a"><button id="b" disabled>x</button><input type="hidden" id="c">
      <section hidden><input id="d"></section><div tabindex="-1" id="e"></div>
      <select id="f"></select><div tabindex="0" id="g"></div><button id="h">ok</button>`);
    expect(tabbables(root).map((e) => e.id)).toEqual(['a', 'f', 'g', 'h']);
  });

  it.each([
    { from: 'a', back: false, to: 'b' },
    { from: 'c', back: false, to: 'a' },
    { from: 'a', back: true, to: 'c' },
    { from: 'outside', back: false, to: 'a' },
    { from: 'outside', back: true, to: 'c' },
  ])('from $from (backwards: $back) goes to $to', ({ from, back, to }) => {
    const root = dialog('<button id="a"></button><button id="b"></button><button id="c"></button>');
    const outside = document.createElement('button');
    const current = from === 'outside' ? outside : root.querySelector(`#${from}`);
    expect(nextTabStop(tabbables(root), current, back)?.id).toBe(to);
  });

  it('has nowhere to go in a modal without controls', () => {
    expect(nextTabStop([], null, false)).toBeNull();
  });
});
