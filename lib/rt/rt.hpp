#pragma once

// The async runtime layer in one include. Rules of use:
// - Start concurrent work with rt::spawn (each task gets its own strand, which
//   is what makes Task::abort and rt::timeout safe on the multi-thread
//   runtime). Prefer rt::timeout to asio's awaitable `||`, which in Asio 1.22
//   emits cancellation from whichever thread finished first.
// - Waits on rt primitives end in one of two ways: the awaited result, or, if
//   the awaiting coroutine is cancelled, asio's operation_aborted thrown into
//   it. rt::timeout and rt::Task turn the latter into Elapsed / JoinError.
// - Receives (recv, changed, join) consume nothing when cancelled, so they
//   can sit under a timeout in a loop without losing values.
//
// GCC 12 miscompiles some coroutine forms (double destruction or use after
// free, seen under ASan). Everywhere in the tree:
// - Name a temporary before the co_await that takes it: an aggregate or braced
//   value, a capturing lambda, a variant built from an alternative.
//     auto work = [p] { ... };  co_await rt::spawn_blocking(std::move(work));
//     Walk root{...};           co_await upload_dir(run, std::move(root));
// - No class-type default argument on a coroutine (or on a call written inside
//   a co_await): the caller names the value and passes it.
// - No two co_awaits in one conditional: `c ? co_await a : co_await b` becomes
//   an if with one co_await per branch.
// - No std::expected nested in another std::expected inside a coroutine; use
//   std::optional or a flat expected for the inner level.
// `./dev lint` (scripts/check_coroutines.py) finds each of these forms, so a
// call site needs no comment saying it kept them. What it cannot see is a
// plain function's default argument used inside a co_await, nor a nested
// expected that only a template (a Task's join) makes.

#include "rt/blocking.hpp"
#include "rt/broadcast.hpp"
#include "rt/error.hpp"
#include "rt/mpsc.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/rwlock.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/timeout.hpp"
#include "rt/use_tuple.hpp"
#include "rt/watch.hpp"
