#pragma once
// Values that cross the Python boundary: request and reply bytes, and the callback slot types.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velotrax {

using ByteBuffer = std::vector<std::uint8_t>;

// A text in, nothing out: failure reports, and the Listener's datagrams.
using ErrorCallback = std::function<void(const std::string&)>;
using ListenCallback = ErrorCallback;
using ServerCallback = std::function<const ByteBuffer(const std::string&)>;
using ClientCallback = std::function<void(const ByteBuffer&)>;

}  // namespace velotrax
