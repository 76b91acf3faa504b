#pragma once
// How velotrax lives through fork().
//
// A child made by fork() has one thread: the one that called fork. Every other worker of the
// parent stayed behind, but the child holds copies of everything they share with their objects:
// sockets, wake counters, locks that may be held for ever, callables. So:
// - an object remembers the fork count it was made under; in a child it reads as stopped, and
//   its first call (or its end) lets go of the inherited state without signalling or waiting,
//   closing only the child's copies of descriptors, then goes on as a fresh idle endpoint;
// - a worker that forked inside a callback finds itself the child's only thread: after every
//   callback it compares the count, and in a child it sends nothing, closes its copies of the
//   descriptors and ends, leaving the exchange to the parent.
// Closing a copy never touches the parent's connection; shutdown() would, so a child never
// calls it.

#include <initializer_list>

namespace velotrax {

// How many fork()s lie between this process and the one that loaded the module.
unsigned forkGeneration() noexcept;

// What a layer above sets afresh in a child, as fork returns there: state that a thread of the
// parent may have held. Takes no lock and waits for nothing.
using ChildReset = void (*)() noexcept;

// Called once at import: counts the forks from then on, and in each child runs resets in order,
// after the descriptors are dealt with.
void watchForks(std::initializer_list<ChildReset> resets);

}  // namespace velotrax
