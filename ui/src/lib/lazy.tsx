// Views that load with their first use rather than with the page: a named export
// of a module the bundler splits off, the box shown while it arrives, and what the
// user sees when it cannot arrive (a stale build, a missing file).
import { Loader2 } from 'lucide-react';
import { Component, lazy, Suspense, useState, type ComponentProps, type ComponentType, type ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import { notifyFailedWith } from '../notify/toast';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = ComponentType<any>;

export type LazyNamed<C extends AnyComponent> = ComponentType<ComponentProps<C>> & {
  // Starts the download without rendering, so the first use rarely waits.
  preload(): Promise<unknown>;
};

export function lazyNamed<M extends Record<K, AnyComponent>, K extends keyof M>(
  load: () => Promise<M>,
  name: K,
): LazyNamed<M[K]> {
  let loaded: M[K] | null = null;
  let loading: Promise<M> | null = null;
  // A failed download may be tried again by a later use; React keeps the result
  // of its own first try.
  const once = () =>
    (loading ??= load().then(
      (m) => ((loaded = m[name]), m),
      (e: unknown) => ((loading = null), Promise.reject(e)),
    ));
  const Suspending = lazy(() => once().then((m) => ({ default: m[name] })));
  function Named(props: ComponentProps<M[K]>) {
    // Rendered directly once loaded, without a pass through the busy box; an
    // instance keeps the type it began with, so it is never mounted twice.
    const [View] = useState<AnyComponent>(() => loaded ?? Suspending);
    return <View {...props} />;
  }
  Named.displayName = `Lazy(${String(name)})`;
  return Object.assign(Named, { preload: once });
}

// Runs `fn` when the page has nothing else to do (soon after the first paint);
// returns the cancel.
export function whenIdle(fn: () => void): () => void {
  if (typeof window.requestIdleCallback === 'function') {
    const id = window.requestIdleCallback(fn, { timeout: 1000 });
    return () => window.cancelIdleCallback(id);
  }
  const id = window.setTimeout(fn, 50);
  return () => window.clearTimeout(id);
}

// The text of a view that did not load; the same in a pane and in a toast.
export function loadFailedText(what: string, error: unknown): string {
  return `The ${what} failed to load: ${errorText(error)}`;
}

interface CatchProps {
  what: string;
  // A dialog has no place for the message: a toast says it, then onFailed closes it.
  dialog?: boolean;
  onFailed?: () => void;
  // Shown in place of the failure message, for a view that has a plainer stand-in.
  failed?: ReactNode;
  children: ReactNode;
}

class LoadFailure extends Component<CatchProps, { error: unknown; failed: boolean }> {
  state = { error: null as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown) {
    if (this.props.dialog) notifyFailedWith(`The ${this.props.what} failed to load`, error);
    this.props.onFailed?.();
  }

  render() {
    if (!this.state.failed) return this.props.children;
    if (this.props.dialog) return null;
    if (this.props.failed !== undefined) return this.props.failed;
    return (
      <div className="empty-panel lazy-failed" role="alert">
        <p className="error-box error-box--failure">{loadFailedText(this.props.what, this.state.error)}</p>
      </div>
    );
  }
}

export function LoadingBox({ what, dialog = false }: { what: string; dialog?: boolean }) {
  return (
    <div className={dialog ? 'lazy-busy lazy-busy--dialog' : 'lazy-busy'} role="status" aria-busy="true">
      <Loader2 size={16} className="spin" aria-hidden /> Loading the {what}…
    </div>
  );
}

// Where a lazily loaded view goes: `what` names it in the busy box and the failure.
export function LazyView({
  what,
  dialog = false,
  onFailed,
  fallback,
  failed,
  children,
}: {
  what: string;
  dialog?: boolean;
  onFailed?: () => void;
  // What stands in while loading, when the busy box would not fit.
  fallback?: ReactNode;
  // What stands in when it cannot load, instead of the failure message.
  failed?: ReactNode;
  children: ReactNode;
}) {
  return (
    <LoadFailure what={what} dialog={dialog} onFailed={onFailed} failed={failed}>
      <Suspense fallback={fallback ?? <LoadingBox what={what} dialog={dialog} />}>{children}</Suspense>
    </LoadFailure>
  );
}
