// A font stack narrowed to the families this machine has. For every size and
// weight the page uses, the window's engine asks the system's font
// configuration about each family of a stack it cannot find (about a thousand
// queries per missing family while the first view renders) before it takes the
// next one. Without the missing families it draws with the same font at once.

// Stacks end in generic families the engine always resolves itself; they are kept
// without asking.
const ALWAYS_THERE = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy']);

/** The families of a CSS font-family value, as written (quotes kept), split at commas outside quotes. */
export function splitStack(stack: string): string[] {
  const families: string[] = [];
  let quote = '';
  let start = 0;
  for (let i = 0; i < stack.length; i++) {
    const c = stack[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === ',') {
      families.push(stack.slice(start, i).trim());
      start = i + 1;
    }
  }
  families.push(stack.slice(start).trim());
  return families.filter((f) => f !== '');
}

/**
 * `stack` without the families `has` reports missing; generic families are
 * kept, and so is the whole stack when nothing would be left of it.
 */
export function presentFamilies(stack: string, has: (family: string) => boolean): string {
  const families = splitStack(stack);
  const kept = families.filter((f) => ALWAYS_THERE.has(f.toLowerCase()) || has(f));
  return kept.length === families.length || kept.length === 0 ? stack : kept.join(', ');
}

// A family is there when text set in it, with either of two unlike generic
// families behind it, measures other than in that generic family alone: the
// engine then found the family, by whatever name or alias it accepts, and drew
// with it. A family it cannot be asked about (a name the canvas refuses) is kept.
export function canvasFamilyProbe(doc: Document = document): ((family: string) => boolean) | null {
  const context = doc.createElement('canvas').getContext('2d');
  if (!context) return null;
  const sample = 'mmmmmmmmmmlli1WwQ@#';
  const width = (font: string): number | null => {
    context.font = '10px serif';
    context.font = font;
    return context.font === '10px serif' ? null : context.measureText(sample).width;
  };
  const bare = new Map<string, number | null>();
  return (family) =>
    ['monospace', 'serif'].some((generic) => {
      if (!bare.has(generic)) bare.set(generic, width(`72px ${generic}`));
      const alone = bare.get(generic);
      const behind = width(`72px ${family}, ${generic}`);
      return alone == null || behind == null || behind !== alone;
    });
}

const narrowed = new Map<string, string>();

/** `stack` without the families missing here; each stack is judged once. */
export function narrowedStack(stack: string, doc: Document = document): string {
  let kept = narrowed.get(stack);
  if (kept === undefined) {
    const has = canvasFamilyProbe(doc);
    kept = has ? presentFamilies(stack, has) : stack;
    narrowed.set(stack, kept);
  }
  return kept;
}

/** Narrows the custom property `name` on the document's root to the families present. */
export function narrowFontStack(name: string, doc: Document = document): void {
  const root = doc.documentElement;
  const stack = getComputedStyle(root).getPropertyValue(name).trim();
  if (stack === '') return;
  const kept = narrowedStack(stack, doc);
  if (kept !== stack) root.style.setProperty(name, kept);
}
