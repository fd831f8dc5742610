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
// - GCC 12: a lambda with captures that need destruction, written inside a
//   co_await expression, is destroyed twice. Name it first:
//     auto work = [p] { ... };  co_await rt::spawn_blocking(std::move(work));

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
#include "rt/watch.hpp"
