// Writes pcap files (link type raw IPv4) of UDP datagrams with the times a test gives them, so
// that an independent dissector (tshark) can read what the code sent or was fed.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace talvox::test {

class PcapWriter {
public:
  explicit PcapWriter(const std::string& path);
  bool IsOpen() const { return bool(out_); }

  // One IPv4/UDP datagram (header checksum made, UDP checksum 0) at `micros` since the epoch.
  // Addresses in dotted form.
  void Add(int64_t micros, const std::string& from, uint16_t fromPort, const std::string& to,
           uint16_t toPort, const std::vector<uint8_t>& payload);
  bool Close();

private:
  std::ofstream out_;
  uint16_t id_ = 0;
};

}  // namespace talvox::test
