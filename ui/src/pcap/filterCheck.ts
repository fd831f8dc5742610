// The view filter's check while typing: 200 ms after the last change the core
// compiles the text; an answer overtaken by a newer change is dropped. The
// state is kept here, outside rendering, so Enter always sees the latest answer.
import { errorText } from '../bridge/errors';

export const CHECK_DELAY_MS = 200;

export class FilterCheck {
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private text = '';
  private okText: string | null = null;
  // The text the shown error belongs to: it stays on screen until the next
  // answer, but only refuses Enter for that text.
  private errorFor: string | null = null;
  error: string | null = null;

  constructor(
    private readonly validate: (expr: string) => Promise<unknown>,
    private readonly onError: (error: string | null) => void,
    private readonly delayMs = CHECK_DELAY_MS,
  ) {}

  change(text: string) {
    this.text = text;
    const mine = ++this.seq;
    this.cancelTimer();
    if (text.trim() === '') {
      this.set(null);
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.check(text, mine);
    }, this.delayMs);
  }

  // What Enter applies: the trimmed text, null when blank, or undefined when the
  // text does not compile. A text not yet checked is checked first, so a filter
  // that does not compile never reaches the row query.
  async submit(): Promise<string | null | undefined> {
    if (this.error !== null && this.errorFor === this.text) return undefined;
    const text = this.text.trim();
    if (text === '') return null;
    if (this.okText === this.text) return text;
    const mine = ++this.seq;
    this.cancelTimer();
    const ok = await this.check(this.text, mine);
    return ok && mine === this.seq ? text : undefined;
  }

  // A filter put in place without a check (a finding's link).
  accept(text: string) {
    ++this.seq;
    this.cancelTimer();
    this.text = text;
    this.okText = text;
    this.set(null);
  }

  dispose() {
    ++this.seq;
    this.cancelTimer();
  }

  private async check(text: string, mine: number): Promise<boolean> {
    try {
      await this.validate(text);
      if (mine !== this.seq) return false;
      this.okText = text;
      this.set(null);
      return true;
    } catch (e) {
      if (mine === this.seq) this.set(errorText(e), text);
      return false;
    }
  }

  private set(error: string | null, text: string | null = null) {
    this.error = error;
    this.errorFor = text;
    this.onError(error);
  }

  private cancelTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
