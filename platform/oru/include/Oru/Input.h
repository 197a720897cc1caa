#pragma once

#include <atomic>
#include <cstdint>

namespace Oru {

// Base of the framework's stream inputs: an input is started and stopped by
// the host and counts the bytes it reads.
class Input {
public:
  static constexpr char const* INTERFACE_NAME = "Input";

  Input() = default;
  Input(Input const&) = delete;
  Input& operator=(Input const&) = delete;
  virtual ~Input() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;

  // The input's byte counter: `bytes` read and `lostBytes` of them that
  // could not be used. Any thread may call it.
  void AddBytes(unsigned long bytes, unsigned long lostBytes);
  uint64_t GetByteCount() const { return m_bytes.load(std::memory_order_relaxed); }
  uint64_t GetLostByteCount() const { return m_lostBytes.load(std::memory_order_relaxed); }

private:
  std::atomic<uint64_t> m_bytes{0};
  std::atomic<uint64_t> m_lostBytes{0};
};

} // namespace Oru
