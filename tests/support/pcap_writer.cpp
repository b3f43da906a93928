#include "support/pcap_writer.h"

#include <arpa/inet.h>

namespace talvox::test {

namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void PutLE32(std::ofstream& out, uint32_t v) {
  const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(bytes, 4);
}

void PutLE16(std::ofstream& out, uint16_t v) {
  const char bytes[2] = {char(v), char(v >> 8)};
  out.write(bytes, 2);
}

void PutAddress(std::vector<uint8_t>& b, const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
  b.insert(b.end(), p, p + 4);
}

}  // namespace

PcapWriter::PcapWriter(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
  PutLE32(out_, 0xa1b2c3d4);  // microsecond timestamps
  PutLE16(out_, 2);
  PutLE16(out_, 4);
  PutLE32(out_, 0);
  PutLE32(out_, 0);
  PutLE32(out_, 65535);
  PutLE32(out_, 101);  // LINKTYPE_RAW: the packet begins with its IP header
}

void PcapWriter::Add(int64_t micros, const std::string& from, uint16_t fromPort,
                     const std::string& to, uint16_t toPort, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet;
  packet.push_back(0x45);
  packet.push_back(0);
  Put16(packet, uint16_t(20 + 8 + payload.size()));
  Put16(packet, id_++);
  Put16(packet, 0);
  packet.push_back(64);
  packet.push_back(17);  // UDP
  Put16(packet, 0);
  PutAddress(packet, from);
  PutAddress(packet, to);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2)
    sum += uint32_t(packet[i] << 8 | packet[i + 1]);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  packet[10] = uint8_t(~sum >> 8);
  packet[11] = uint8_t(~sum);
  Put16(packet, fromPort);
  Put16(packet, toPort);
  Put16(packet, uint16_t(8 + payload.size()));
  Put16(packet, 0);
  packet.insert(packet.end(), payload.begin(), payload.end());

  PutLE32(out_, uint32_t(micros / 1000000));
  PutLE32(out_, uint32_t(micros % 1000000));
  PutLE32(out_, uint32_t(packet.size()));
  PutLE32(out_, uint32_t(packet.size()));
  out_.write(reinterpret_cast<const char*>(packet.data()), std::streamsize(packet.size()));
}

bool PcapWriter::Close() {
  out_.close();
  return !out_.fail();
}

}  // namespace talvox::test
