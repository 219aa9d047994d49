// Stream multiplexing of an outbound ("smux", "yamux", "h2mux") with optional TCP Brutal.
#pragma once

#include <cstdint>
#include <string>

namespace engine::option {

struct BrutalOptions {
  bool enabled = false;
  std::int64_t upMbps = 0;
  std::int64_t downMbps = 0;
  bool operator==(const BrutalOptions&) const = default;
};

template <class V>
void describe(V& v, BrutalOptions& o) {
  v("enabled", o.enabled);
  v("up_mbps", o.upMbps);
  v("down_mbps", o.downMbps);
}

struct MultiplexOptions {
  bool enabled = false;
  std::string protocol;
  std::int64_t maxConnections = 0;
  std::int64_t minStreams = 0;
  std::int64_t maxStreams = 0;
  bool padding = false;
  BrutalOptions brutal;
  bool operator==(const MultiplexOptions&) const = default;
};

template <class V>
void describe(V& v, MultiplexOptions& o) {
  v("enabled", o.enabled);
  v("protocol", o.protocol);
  v("max_connections", o.maxConnections);
  v("min_streams", o.minStreams);
  v("max_streams", o.maxStreams);
  v("padding", o.padding);
  v("brutal", o.brutal);
}

}  // namespace engine::option
