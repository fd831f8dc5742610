/// <reference types="vite/client" />

// True in the fake-bridge build used by the browser tests.
declare const __CORVANE_FAKE__: boolean;
