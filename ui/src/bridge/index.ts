export { invoke, listen, once, emit, subscribe, type EventMessage, type Unlisten } from './core';
export { errorText, isAccountProblem } from './errors';
export * from './plugins';
