#include "velotrax/common/output.hpp"

#include <pthread.h>
#include <unistd.h>


#include <Python.h>

#include "velotrax/common/kernel.hpp"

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
    // A line that finds nowhere to go is lost, as a closed stdout loses it.
    writeStandardOutput(line.data(), line.size());
    ::pthread_mutex_unlock(&outputLock);
}

}  // namespace velotrax
