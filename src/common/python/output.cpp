#include "velotrax/common/python/output.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <Python.h>

#include "velotrax/common/sys/kernel.hpp"

namespace velotrax {

namespace {

// A plain lock that a child made by fork() sets afresh: a thread of the parent may have held it
// at the fork, blocked on a full pipe, and would never let go in the child.
pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;

// Lets other Python threads run while this one waits for room in standard output, when it holds
// the interpreter lock (stop's line, a report without errorCallback on the caller's thread).
class LockReleased {
public:
    LockReleased() : saved_(PyThreadState_GetUnchecked() != nullptr && !Py_IsFinalizing() ? PyEval_SaveThread() : nullptr) {}
    ~LockReleased() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
    }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace

void resetOutputAfterFork() noexcept {
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    outputLock = fresh;
}

// Straight to the descriptor, not through std::cout: a stream whose write a signal interrupted
// sets its bad bit and drops every later line. Here an interrupted or partial write goes on
// where it stopped, and a descriptor that a program made non-blocking is waited for.
void writeLine(const std::string& text) {
    const std::string line = text + '\n';
    const LockReleased released;
    ::pthread_mutex_lock(&outputLock);
    // Written to a copy, and in one piece where it fits: a socket of ours that lands on a closed
    // descriptor 1 is there for a moment before it moves above 2, and a line must never go into
    // it, nor hold up the record lock while a slow reader takes it. With descriptor 1 closed the
    // line is lost; where no copy can be made for want of descriptors, number 1 is taken, so it
    // is not one of ours.
    const SysResult copy = duplicateStandardOutput();
    if (copy.ok()) {
        (void)writeFully(static_cast<int>(copy.value), line);
        (void)closeDescriptor(static_cast<int>(copy.value));
    } else if (copy.error() != EBADF) {
        (void)writeFully(STDOUT_FILENO, line);
    }
    ::pthread_mutex_unlock(&outputLock);
}

}  // namespace velotrax
