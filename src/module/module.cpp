// The velotrax extension module: four endpoint classes and their Python bindings.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "velotrax/client/client.hpp"
#include "velotrax/common/bytes_caster.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/multicast/broadcaster.hpp"
#include "velotrax/multicast/listener.hpp"
#include "velotrax/server/server.hpp"

#ifndef VELOTRAX_VERSION
#error "VELOTRAX_VERSION must be defined by the build"
#endif

namespace py = pybind11;
using namespace velotrax;

namespace {

// A read-write property over a member of the block that an object shares with its worker.
template <class Class, class Shared, class Member>
void sharedProperty(py::class_<Class>& cls, const char* name, Member Shared::*member) {
    cls.def_property(
        name, [member](const Class& self) -> const Member& { return (*self.shared).*member; },
        [member](Class& self, const Member& value) { (*self.shared).*member = value; });
}

// The same for an atomic flag, read and written atomically as a bool.
template <class Class, class Shared>
void sharedFlag(py::class_<Class>& cls, const char* name, std::atomic<bool> Shared::*member) {
    cls.def_property(
        name, [member](const Class& self) { return ((*self.shared).*member).load(); },
        [member](Class& self, bool value) { ((*self.shared).*member).store(value); });
}

void bindServer(py::module_& m) {
    py::class_<Server> cls(m, "Server");
    cls.def(py::init<const std::string&, int>()).def("start", &Server::start).def("stop", &Server::stop);
    sharedProperty(cls, "errorCallback", &Server::Shared::errorCallback);
    sharedProperty(cls, "serverCallback", &Server::Shared::serverCallback);
    sharedFlag(cls, "running", &Server::Shared::running);
}

void bindClient(py::module_& m) {
    py::class_<Client>(m, "Client")
        .def(py::init<const std::string&, int>())
        .def("transmit", &Client::transmit)
        .def("setEndpoint", &Client::setEndpoint)
        .def_readwrite("timeout", &Client::timeout)
        .def_readwrite("errorCallback", &Client::errorCallback)
        .def_readwrite("clientCallback", &Client::clientCallback);
}

void bindBroadcaster(py::module_& m) {
    py::class_<Broadcaster>(m, "Broadcaster")
        .def(py::init<const std::vector<std::string>&>())
        .def("send", &Broadcaster::send)
        .def("enableLoopback", &Broadcaster::enableLoopback)
        .def_readwrite("errorCallback", &Broadcaster::errorCallback);
}

void bindListener(py::module_& m) {
    py::class_<Listener> cls(m, "Listener");
    cls.def(py::init<const std::vector<std::string>&>()).def("start", &Listener::start).def("stop", &Listener::stop);
    sharedFlag(cls, "running", &Listener::Shared::running);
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
    watchInterpreterExit(m);
}
