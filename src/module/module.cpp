// The velotrax extension module: four endpoint classes and their Python bindings.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>
#include <tuple>

#include "velotrax/client/client.hpp"
#include "velotrax/common/python/bytes_caster.hpp"
#include "velotrax/common/sys/fork.hpp"
#include "velotrax/common/python/interpreter.hpp"
#include "velotrax/common/python/output.hpp"
#include "velotrax/common/python/slots.hpp"
#include "velotrax/multicast/broadcaster.hpp"
#include "velotrax/multicast/listener.hpp"
#include "velotrax/server/server.hpp"

#ifndef VELOTRAX_VERSION
#error "VELOTRAX_VERSION must be defined by the build"
#endif

namespace velotrax {

// What Broadcaster.send takes: the bytes of a str (UTF-8) or bytes where they lie, since neither
// can change while send runs; a bytearray's copied, since a failed send runs the errorCallback,
// which may resize it before the next socket's send.
struct DatagramText {
    std::string_view view;
    std::string copy;
    bool copied = false;
    std::string_view bytes() const noexcept { return copied ? std::string_view(copy) : view; }
};

}  // namespace velotrax

namespace pybind11::detail {

template <>
struct type_caster<velotrax::DatagramText> {
    // Named as the std::string it replaces, so the signature reads as it did.
    PYBIND11_TYPE_CASTER(velotrax::DatagramText, const_name("str"));

    bool load(handle src, bool) {
        PyObject* const object = src.ptr();
        if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* const text = PyUnicode_AsUTF8AndSize(object, &size);
            if (text == nullptr) {
                PyErr_Clear();  // not encodable (a lone surrogate): no match, as for std::string
                return false;
            }
            value.view = {text, static_cast<size_t>(size)};
            return true;
        }
        if (PyBytes_Check(object)) {
            value.view = {PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))};
            return true;
        }
        if (PyByteArray_Check(object)) {
            value.copy.assign(PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object)));
            value.copied = true;
            return true;
        }
        return false;
    }
};

}  // namespace pybind11::detail

namespace py = pybind11;
using namespace velotrax;

namespace {

// Stops the worker of an object that has one, before the collector empties its slots: the
// exchange in flight completes with the callbacks it started with. A Client's transmits hold the
// callables they started with, and a Broadcaster works on the caller's thread.
template <class Class>
void haltFor(Class& object) {
    if constexpr (requires { object.halt(); }) object.halt();
}

// Lets the garbage collector see the callables in an object's slots and clear them, so that a
// callback referring back to the object's owner is collected like any Python cycle. slots(self)
// returns a tuple of references to the slots. An object found unreachable first stops its worker
// (tp_finalize runs before any object of the cycle is cleared); tp_clear stops it again for an
// object finalized once already.
template <class Class, auto slots>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            return std::apply(
                [&](const auto&... slot) {
                    int result = 0;
                    ((result = result != 0 ? result : slot.visit(visit, arg)), ...);
                    return result;
                },
                slots(py::handle(self).cast<Class&>()));
        };
        type->tp_finalize = [](PyObject* self) {
            if (!py::detail::is_holder_constructed(self)) return;
            PyObject* const pending = PyErr_GetRaisedException();
            haltFor(py::handle(self).cast<Class&>());
            PyErr_SetRaisedException(pending);
        };
        type->tp_clear = [](PyObject* self) {
            if (!py::detail::is_holder_constructed(self)) return 0;
            Class& object = py::handle(self).cast<Class&>();
            haltFor(object);
            std::apply([](auto&... slot) { (slot.reset(), ...); }, slots(object));
            return 0;
        };
    });
}

// A read-write callback property over a slot that selectSlot finds in an object.
template <class Class, class Select>
void slotProperty(py::class_<Class>& cls, const char* name, Select selectSlot) {
    cls.def_property(
        name, [selectSlot](Class& self) { return selectSlot(self).read(); },
        [selectSlot, name](Class& self, const py::object& value) { selectSlot(self).assign(value, name); });
}

void bindServer(py::module_& m) {
    constexpr auto slots = [](Server& s) { return s.worker().slots(); };
    py::class_<Server> cls(m, "Server", collectable<Server, slots>());
    cls.def(py::init<const std::string&, int>()).def("start", &Server::start).def("stop", &Server::stop);
    slotProperty(cls, "errorCallback", [](Server& s) -> TextSlot& { return s.worker().errorCallback; });
    slotProperty(cls, "serverCallback", [](Server& s) -> ServerSlot& { return s.worker().serverCallback; });
    cls.def_property("running", &Server::running, &Server::setRunning);
}

void bindClient(py::module_& m) {
    constexpr auto slots = [](Client& c) { return std::tie(c.errorCallback, c.clientCallback); };
    py::class_<Client> cls(m, "Client", collectable<Client, slots>());
    cls.def(py::init<const std::string&, int>())
        .def("transmit", &Client::transmit)
        .def("setEndpoint", &Client::setEndpoint)
        .def_readwrite("timeout", &Client::timeout);
    slotProperty(cls, "errorCallback", [](Client& c) -> TextSlot& { return c.errorCallback; });
    slotProperty(cls, "clientCallback", [](Client& c) -> BytesSlot& { return c.clientCallback; });
}

void bindBroadcaster(py::module_& m) {
    constexpr auto slots = [](Broadcaster& b) { return std::tie(b.errorCallback); };
    py::class_<Broadcaster> cls(m, "Broadcaster", collectable<Broadcaster, slots>());
    cls.def(py::init<const std::vector<std::string>&>())
        .def("send", [](Broadcaster& self, const DatagramText& message) { self.send(message.bytes()); })
        .def("enableLoopback", &Broadcaster::enableLoopback);
    slotProperty(cls, "errorCallback", [](Broadcaster& b) -> TextSlot& { return b.errorCallback; });
}

void bindListener(py::module_& m) {
    constexpr auto slots = [](Listener& l) { return l.worker().slots(); };
    py::class_<Listener> cls(m, "Listener", collectable<Listener, slots>());
    cls.def(py::init<const std::vector<std::string>&>()).def("start", &Listener::start).def("stop", &Listener::stop);
    cls.def_property("running", &Listener::running, &Listener::setRunning);
    slotProperty(cls, "errorCallback", [](Listener& l) -> TextSlot& { return l.worker().errorCallback; });
    slotProperty(cls, "listenCallback", [](Listener& l) -> TextSlot& { return l.worker().listenCallback; });
}

}  // namespace

PYBIND11_MODULE(velotrax, m, py::multiple_interpreters::not_supported()) {
    // Workers enter the interpreter through the process-wide thread-state calls, which know only
    // the main interpreter, and the exit watch is process-wide: a legacy subinterpreter (which
    // ignores the declaration above) would get its callbacks run in the wrong interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
        throw py::import_error("velotrax can only be imported in the main interpreter");
    m.doc() = "pybind11 client/server plugin";
    bindServer(m);
    bindClient(m);
    bindBroadcaster(m);
    bindListener(m);
    m.attr("__version__") = VELOTRAX_VERSION;
    watchInterpreterExit();
    watchForks({resetOutputAfterFork, restartKeptAfterFork});
}
