#pragma once
// What the garbage collector needs of the callback slots. A slot that holds a Python callable
// holds it inside pybind11's wrapper; a callable that refers back to the object owning the slot
// (a bound method of its owner) makes a cycle that the collector can only break if it sees it.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <functional>

namespace velotrax {

// The Python callable in slot, or nullptr (empty, or a plain C++ function).
template <class Return, class... Args>
PyObject* callableIn(const std::function<Return(Args...)>& slot) {
    using Wrapper = pybind11::detail::type_caster_std_function_specializations::func_wrapper<Return, Args...>;
    const Wrapper* wrapper = slot.template target<Wrapper>();
    return wrapper != nullptr ? wrapper->hfunc.f.ptr() : nullptr;
}

// tp_traverse's visit of each slot's callable.
template <class... Slots>
int visitSlots(visitproc visit, void* arg, const Slots&... slots) {
    for (PyObject* callable : {callableIn(slots)...}) Py_VISIT(callable);
    return 0;
}

}  // namespace velotrax
