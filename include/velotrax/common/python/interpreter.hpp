#pragma once
// Entering the interpreter from worker threads.
#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <utility>


namespace velotrax {

// Raised on a worker instead of calling into Python once the interpreter has begun to exit.
class InterpreterExiting : public std::exception {
public:
    const char* what() const noexcept override { return "interpreter is exiting"; }
};

// True from the moment the interpreter runs its exit handlers: workers stop calling into Python
// from then on, so no callback runs while the interpreter is torn down.
bool interpreterExiting() noexcept;

// Called once at import: arranges for interpreterExiting() to turn true at interpreter exit.
void watchInterpreterExit();

// Keeps a Python reference, reachable, for the rest of the process: dropping it needs an
// interpreter that is going away.
void keepUntilProcessExit(PyObject* object) noexcept;

// In a child made by fork(): the list of kept references afresh.
void restartKeptAfterFork() noexcept;

// Gives a long-lived worker thread one Python thread state for the rest of its life once it
// first calls into Python, so that each callback only takes the interpreter lock instead of
// creating and destroying a thread state. Construct it on the worker, without the lock.
class WorkerThreadState {
public:
    WorkerThreadState();
    ~WorkerThreadState();
    WorkerThreadState(const WorkerThreadState&) = delete;
    WorkerThreadState& operator=(const WorkerThreadState&) = delete;

    // Before this thread takes the interpreter lock: creates its thread state on first use.
    static void prepare();

private:
    PyGILState_STATE state_{};
    PyThreadState* saved_ = nullptr;
};

// Holds the interpreter lock on a worker thread for its scope, through the interpreter's own
// thread-state calls. pybind11's gil_scoped_acquire would read pybind11's shared state after it
// has given the lock back, racing an import of the module in another interpreter.
class InterpreterLock {
public:
    InterpreterLock() : state_(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state_); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE state_;
};

// Runs fn holding the interpreter lock and returns its result. Raises InterpreterExiting instead
// when the interpreter is exiting. Slots are read inside fn: Python assigns them holding the same
// lock, so a worker never sees one half replaced.
template <class Fn>
decltype(auto) withInterpreter(Fn&& fn) {
    if (interpreterExiting()) throw InterpreterExiting();
    WorkerThreadState::prepare();
    const InterpreterLock locked;
    if (interpreterExiting()) throw InterpreterExiting();
    return std::forward<Fn>(fn)();
}

// Runs fn holding the interpreter lock; a Python failure that leaves it goes to
// sys.unraisablehook, since a worker has nobody to raise it to. Does nothing when exiting.
template <class Fn>
void callContained(const char* where, Fn&& fn) {
    if (interpreterExiting()) return;
    WorkerThreadState::prepare();
    const InterpreterLock locked;
    if (interpreterExiting()) return;
    try {
        std::forward<Fn>(fn)();
    } catch (pybind11::error_already_set& e) {
        e.discard_as_unraisable(where);
    } catch (const std::exception& e) {
        pybind11::set_error(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(pybind11::str(where).ptr());
    }
}

}  // namespace velotrax
