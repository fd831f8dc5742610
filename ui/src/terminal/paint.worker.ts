// Colours blocks of whole output lines off the page's thread (paintOffThread in
// paint.ts): each request carries the block and the key of its pattern list, and
// the list itself the first time.
import { OutputHighlighter, type Pattern } from './highlighter';

interface Request {
  id: number;
  key: string;
  patterns?: Pattern[];
  block: string;
}

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<Request>) => void) | null;
  postMessage(message: { id: number; text: string | null }): void;
};

// One per distinct pattern list (one per vendor family).
const painters = new Map<string, OutputHighlighter>();

scope.onmessage = ({ data }) => {
  if (data.patterns) painters.set(data.key, new OutputHighlighter(data.patterns));
  const painter = painters.get(data.key);
  let text: string | null = null;
  try {
    text = painter ? painter.paint(data.block) : null;
  } catch {
    // Coloured on the page's thread instead.
  }
  scope.postMessage({ id: data.id, text });
};
