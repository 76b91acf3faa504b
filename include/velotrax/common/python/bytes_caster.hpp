#pragma once
// How ByteBuffer crosses the Python boundary. The general sequence rule converts element by
// element through the generic integer conversion, which dominates the cost of large requests and
// replies; lists and tuples of plain ints and bytearrays take a direct path here, with the same
// result. Everything else still goes through the general rule. Include this (not only
// pybind11/stl.h) wherever a ByteBuffer is converted.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "velotrax/common/python/types.hpp"

namespace velotrax {

// A new list of the ints of bytes, or null with a Python error set. Holding the interpreter lock.
inline PyObject* bytesToList(std::span<const std::uint8_t> bytes) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(bytes.size()));
    if (list == nullptr) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    if (bytes.size() < 256) {
        for (size_t i = 0; i < bytes.size(); ++i) items[i] = PyLong_FromLong(bytes[i]);  // cached small ints
        return list;
    }
    PyObject* ints[256];  // each a cached small int, which never goes away
    for (long i = 0; i < 256; ++i) ints[i] = PyLong_FromLong(i);
    for (size_t i = 0; i < bytes.size(); ++i) items[i] = Py_NewRef(ints[bytes[i]]);
    return list;
}

}  // namespace velotrax

namespace pybind11::detail {

template <>
struct type_caster<velotrax::ByteBuffer> : list_caster<velotrax::ByteBuffer, std::uint8_t> {
    using general = list_caster<velotrax::ByteBuffer, std::uint8_t>;

    bool load(handle src, bool convert) {
        PyObject* object = src.ptr();
        if (PyByteArray_Check(object)) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
            value.assign(data, data + PyByteArray_GET_SIZE(object));
            return true;
        }
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
            PyObject** items = PySequence_Fast_ITEMS(object);
            value.resize(static_cast<size_t>(size));
            Py_ssize_t i = 0;
            for (; i < size && PyLong_CheckExact(items[i]); ++i) {
                // Every int from 0 to 255 is compact; a value that is not is out of range anyway.
                if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(items[i]))) return false;
                const Py_ssize_t element = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(items[i]));
                if (element < 0 || element > 255) return false;
                value[static_cast<size_t>(i)] = static_cast<std::uint8_t>(element);
            }
            if (i == size) return true;
            // An element that is not a plain int (a bool, an object with __index__): the general
            // rule decides.
        }
        return general::load(src, convert);
    }

    static handle cast(const velotrax::ByteBuffer& src, return_value_policy, handle) {
        return velotrax::bytesToList(src);
    }
};

}  // namespace pybind11::detail
