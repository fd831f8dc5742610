// The three toast helpers every view uses: successes vanish quickly, errors stay
// until the user closes them.
import { toast, type ExternalToast } from 'sonner';
import { errorText } from '../bridge/errors';

export const SUCCESS_MS = 4000;
export const INFO_MS = 5000;

export type ToastOptions = ExternalToast;

export function notifySuccess(title: string, options: ToastOptions = {}) {
  return toast.success(title, { duration: SUCCESS_MS, ...options });
}

// Errors stay until closed, but a run of failures (a flapping link, a bulk
// action) must not pile up without end: past this many the oldest goes.
export const MAX_ERROR_TOASTS = 5;
const openErrors: Array<string | number> = [];

function forget(id: string | number) {
  const i = openErrors.indexOf(id);
  if (i >= 0) openErrors.splice(i, 1);
}

export function notifyError(title: string, options: ToastOptions = {}) {
  const id = toast.error(title, {
    duration: Infinity,
    ...options,
    onDismiss: (t) => {
      forget(t.id);
      options.onDismiss?.(t);
    },
    onAutoClose: (t) => {
      forget(t.id);
      options.onAutoClose?.(t);
    },
  });
  forget(id);
  openErrors.push(id);
  while (openErrors.length > MAX_ERROR_TOASTS) toast.dismiss(openErrors.shift());
  return id;
}

export function notifyInfo(title: string, options: ToastOptions = {}) {
  return toast(title, { duration: INFO_MS, ...options });
}

// The usual error toast: what failed as the title, the core's message below it.
export function notifyFailure(title: string, error: unknown, options: ToastOptions = {}) {
  return notifyError(title, { description: errorText(error), ...options });
}

// The error toast whose title carries the message: prefix, ": ", the core's text.
export function notifyFailedWith(prefix: string, error: unknown, options: ToastOptions = {}) {
  return notifyError(`${prefix}: ${errorText(error)}`, options);
}
