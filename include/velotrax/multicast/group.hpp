#pragma once
// The multicast group and port that every Broadcaster sends to and every Listener joins.
namespace velotrax {

inline constexpr const char* multicastGroup = "239.255.255.247";
inline constexpr int multicastPort = 8080;

}  // namespace velotrax
