#pragma once
// Values that cross the Python boundary: request and reply bytes, and the callback slot types.
#include <cstdint>
#include <vector>

namespace velotrax {

using ByteBuffer = std::vector<std::uint8_t>;

class TextSlot;
class ServerSlot;
class BytesSlot;

// A text in, nothing out: failure reports, and the Listener's datagrams.
using ErrorCallback = TextSlot;
using ListenCallback = TextSlot;
using ServerCallback = ServerSlot;
using ClientCallback = BytesSlot;

}  // namespace velotrax
