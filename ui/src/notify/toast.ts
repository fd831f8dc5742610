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

export function notifyError(title: string, options: ToastOptions = {}) {
  return toast.error(title, { duration: Infinity, ...options });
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
