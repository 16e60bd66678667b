// Markers by which the suite recognises its own traffic on the wire, so the
// sniffer never reports the downloads it caused.
#pragma once

// One complete HTTP request header line (without its line end). Every request
// of the HTTP engine and of the sniffer's candidate check carries it.
inline constexpr const char OwnTrafficHeader[] = "X-Quarrow-Own: 1";

// Value of the connect property "__useragent" of every RTMP connect Tidepull sends.
inline constexpr const char OwnConnectMarker[] = "Quarrow-Tidepull/1.0";
