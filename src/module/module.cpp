// The velotrax extension module: four endpoint classes and their Python bindings.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "velotrax/client/client.hpp"
#include "velotrax/common/bytes_caster.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/slots.hpp"
#include "velotrax/common/worker.hpp"
#include "velotrax/multicast/broadcaster.hpp"
#include "velotrax/multicast/listener.hpp"
#include "velotrax/server/server.hpp"

#ifndef VELOTRAX_VERSION
#error "VELOTRAX_VERSION must be defined by the build"
#endif

namespace py = pybind11;
using namespace velotrax;

namespace {

// Lets the garbage collector see the callables in an object's slots and clear them, so that a
// callback referring back to the object's owner is collected like any Python cycle. slots(self)
// returns a tuple of references to the slots. The worker reads a slot only holding the
// interpreter lock, as the collector runs; a cleared slot is an empty one.
template <class Class, auto slots>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            return std::apply([&](auto&... slot) { return visitSlots(visit, arg, slot...); },
                              slots(py::handle(self).cast<Class&>()));
        };
        type->tp_clear = [](PyObject* self) {
            if (py::detail::is_holder_constructed(self))
                std::apply([](auto&... slot) { ((slot = nullptr), ...); }, slots(py::handle(self).cast<Class&>()));
            return 0;
        };
    });
}

// A read-write property over a member of the block that an object shares with its worker.
template <class Class, class Shared, class Member>
void sharedProperty(py::class_<Class>& cls, const char* name, Member Shared::*member) {
    cls.def_property(
        name, [member](const Class& self) -> const Member& { return (*self.shared).*member; },
        [member](Class& self, const Member& value) { (*self.shared).*member = value; });
}

void bindServer(py::module_& m) {
    constexpr auto slots = [](Server& s) { return std::tie(s.shared->serverCallback, s.shared->errorCallback); };
    py::class_<Server> cls(m, "Server", collectable<Server, slots>());
    cls.def(py::init<const std::string&, int>()).def("start", &Server::start).def("stop", &Server::stop);
    sharedProperty(cls, "errorCallback", &Server::Shared::errorCallback);
    sharedProperty(cls, "serverCallback", &Server::Shared::serverCallback);
    cls.def_property("running", &Server::running, &Server::setRunning);
}

void bindClient(py::module_& m) {
    constexpr auto slots = [](Client& c) { return std::tie(c.errorCallback, c.clientCallback); };
    py::class_<Client>(m, "Client", collectable<Client, slots>())
        .def(py::init<const std::string&, int>())
        .def("transmit", &Client::transmit)
        .def("setEndpoint", &Client::setEndpoint)
        .def_readwrite("timeout", &Client::timeout)
        .def_readwrite("errorCallback", &Client::errorCallback)
        .def_readwrite("clientCallback", &Client::clientCallback);
}

void bindBroadcaster(py::module_& m) {
    constexpr auto slots = [](Broadcaster& b) { return std::tie(b.errorCallback); };
    py::class_<Broadcaster>(m, "Broadcaster", collectable<Broadcaster, slots>())
        .def(py::init<const std::vector<std::string>&>())
        .def("send", &Broadcaster::send)
        .def("enableLoopback", &Broadcaster::enableLoopback)
        .def_readwrite("errorCallback", &Broadcaster::errorCallback);
}

void bindListener(py::module_& m) {
    constexpr auto slots = [](Listener& l) { return std::tie(l.shared->errorCallback, l.shared->listenCallback); };
    py::class_<Listener> cls(m, "Listener", collectable<Listener, slots>());
    cls.def(py::init<const std::vector<std::string>&>()).def("start", &Listener::start).def("stop", &Listener::stop);
    cls.def_property("running", &Listener::running, &Listener::setRunning);
    sharedProperty(cls, "errorCallback", &Listener::Shared::errorCallback);
    sharedProperty(cls, "listenCallback", &Listener::Shared::listenCallback);
}

}  // namespace

PYBIND11_MODULE(velotrax, m) {
    m.doc() = "pybind11 client/server plugin";
    bindServer(m);
    bindClient(m);
    bindBroadcaster(m);
    bindListener(m);
    m.attr("__version__") = VELOTRAX_VERSION;
    watchInterpreterExit();
    watchForks();
}
