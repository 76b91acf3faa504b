#pragma once
// Callback slots. A slot holds the Python callable itself, so that the collector can visit it
// (a bound method of the slot's owner makes a cycle), and converts at call time. Read, assign,
// copy and call a slot only holding the interpreter lock; it may be destroyed anywhere.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>

#include "velotrax/common/python/types.hpp"

namespace velotrax {

class Slot {
public:
    Slot() = default;
    Slot(const Slot& other) : callable_(other.callable_) {}
    Slot& operator=(const Slot& other) = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept = default;
    // Takes the interpreter lock for the reference when this thread lacks it; once the
    // interpreter is going away, keeps the callable instead.
    ~Slot() { reset(); }

    explicit operator bool() const noexcept { return static_cast<bool>(callable_); }

    // From Python: None empties the slot; anything not callable raises TypeError, and the slot
    // keeps what it had.
    void assign(pybind11::handle value, const char* name);
    // Empties the slot; safe without the interpreter lock (see the destructor).
    void reset() noexcept;

    // For tp_traverse.
    int visit(visitproc visit, void* arg) const {
        Py_VISIT(callable_.ptr());
        return 0;
    }

protected:
    // The callable, with a reference of our own: Python may replace the slot while it runs.
    pybind11::object target() const { return callable_; }
    // What reading the slot from Python gives: None, or a new callable that calls the slot's
    // target through relay, which applies both conversions of a call.
    pybind11::object readBack(pybind11::cpp_function relay) const;

private:
    pybind11::object callable_;
};

// A text in, the result dropped: errorCallback and listenCallback.
class TextSlot : public Slot {
public:
    void operator()(const std::string& text) const;
    pybind11::object read() const;
};

// The request text in, the reply out: serverCallback. Raises std::bad_function_call when empty.
class ServerSlot : public Slot {
public:
    // request: the text, already a str.
    ByteBuffer operator()(pybind11::handle request) const;
    pybind11::object read() const;
};

// The reply, as a list of int, in; the result dropped: clientCallback.
class BytesSlot : public Slot {
public:
    // The conversion and the call apart, so that a reply that cannot become a list (memory) is
    // told from a callable that raised.
    void call(pybind11::handle list) const;
    pybind11::object read() const;
};

// A strictly decoded str; raises error_already_set (UnicodeDecodeError) for invalid UTF-8.
pybind11::str toPython(const std::string& text);
// A new list of int; raises error_already_set (MemoryError).
pybind11::list toPython(std::span<const std::uint8_t> bytes);

}  // namespace velotrax
