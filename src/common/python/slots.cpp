#include "velotrax/common/python/slots.hpp"

#include <functional>

#include "velotrax/common/python/bytes_caster.hpp"
#include "velotrax/common/python/interpreter.hpp"

namespace py = pybind11;

namespace velotrax {

void Slot::assign(py::handle value, const char* name) {
    if (value.is_none()) {
        callable_ = py::object();
        return;
    }
    if (!PyCallable_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be callable or None, not " +
                             py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    callable_ = py::reinterpret_borrow<py::object>(value);
}

void Slot::reset() noexcept {
    PyObject* const callable = callable_.release().ptr();
    if (callable == nullptr) return;
    // Once the interpreter is going away, taking its lock could block for good, and whether
    // this thread holds it can no longer be asked: the reference is kept for the rest of the
    // process instead.
    if (interpreterExiting()) return keepUntilProcessExit(callable);
    // Whether this thread holds the lock, from its own attached thread state: PyGILState_Check
    // answers "held" on every thread once any subinterpreter has existed.
    if (PyThreadState_GetUnchecked() != nullptr) {
        Py_DECREF(callable);
        return;
    }
    // A worker that outlived its object.
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(callable);
    PyGILState_Release(state);
}

py::object Slot::readBack(py::cpp_function relay) const {
    if (!callable_) return py::none();
    // A partial is visible to the collector, so a callable read back and stored inside the
    // owner is collected like any cycle.
    return py::module_::import("functools").attr("partial")(relay, callable_);
}

py::str toPython(const std::string& text) {
    PyObject* const decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::list toPython(std::span<const std::uint8_t> bytes) {
    PyObject* const list = bytesToList(bytes);
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

void TextSlot::operator()(const std::string& text) const {
    const py::object callable = target();
    if (!callable) throw std::bad_function_call();
    callable(toPython(text));
}

py::object TextSlot::read() const {
    return readBack(py::cpp_function([](const py::object& callable, const std::string& text) {
        callable(toPython(text));
    }));
}

ByteBuffer ServerSlot::operator()(py::handle request) const {
    const py::object callable = target();
    if (!callable) throw std::bad_function_call();
    return callable(request).cast<ByteBuffer>();
}

py::object ServerSlot::read() const {
    return readBack(py::cpp_function([](const py::object& callable, const std::string& text) {
        return callable(toPython(text)).cast<ByteBuffer>();
    }));
}

void BytesSlot::call(py::handle list) const {
    const py::object callable = target();
    if (!callable) throw std::bad_function_call();
    callable(list);
}

py::object BytesSlot::read() const {
    return readBack(py::cpp_function([](const py::object& callable, const ByteBuffer& reply) {
        callable(toPython(reply));
    }));
}

}  // namespace velotrax
