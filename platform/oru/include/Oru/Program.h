#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Oru {

// One descriptor of a program or of a stream, as carried in a program map
// table: its tag and its payload bytes.
struct Descriptor {
  uint8_t tag = 0;
  std::vector<uint8_t> data;

  bool operator==(Descriptor const& other) const { return tag == other.tag && data == other.data; }
};

// One program of an input: what a container describes in its program map.
// The stream types are the framework's numbering (12 AVC, 13 HEVC, 14 MPEG-2
// video, 3/4 AAC with/without configuration, and so on).
struct Program {
  struct Stream_t {
    uint32_t pid = 0;
    uint32_t type = 0;
    std::vector<Descriptor> descriptors;

    bool operator==(Stream_t const& other) const {
      return pid == other.pid && type == other.type && descriptors == other.descriptors;
    }
  };

  uint32_t number = 0;
  uint32_t kind = 0;
  uint32_t pcrPid = 0;
  std::string name;
  std::string provider;
  std::vector<Descriptor> descriptors;
  std::vector<Stream_t> streams;

  bool operator==(Program const& other) const {
    return number == other.number && kind == other.kind && pcrPid == other.pcrPid && name == other.name &&
           provider == other.provider && descriptors == other.descriptors && streams == other.streams;
  }
};

} // namespace Oru
