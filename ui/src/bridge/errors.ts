// Display text of any failure: the message of an error object, else the value as text.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  if (e === undefined) return 'undefined';
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch {
    return String(e);
  }
}

// The two texts with which the core says the user must sign in.
export function isAccountProblem(e: unknown): boolean {
  const t = errorText(e);
  return t.startsWith('Not signed in') || t.startsWith('Authentication required');
}
