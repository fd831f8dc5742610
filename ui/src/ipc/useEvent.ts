import { useEffect, useRef } from 'react';
import { subscribe, type EventMessage } from '../bridge/core';

// Subscribes while the component is shown (and while `event` is non-null),
// re-subscribing when the name changes; the handler always sees the latest props.
export function useEvent<T = unknown>(event: string | null, handler: (payload: T, message: EventMessage<T>) => void) {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    if (!event) return;
    return subscribe<T>(event, (m) => latest.current(m.payload, m));
  }, [event]);
}

// One subscription per name; the set is renewed when the names change.
export function useEvents<T = unknown>(events: string[], handler: (payload: T, message: EventMessage<T>) => void) {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  const key = events.join('\n');
  useEffect(() => {
    if (!key) return;
    const disposers = key.split('\n').map((e) => subscribe<T>(e, (m) => latest.current(m.payload, m)));
    return () => disposers.forEach((d) => d());
  }, [key]);
}
