#pragma once

#include <cstdint>
#include <utility>

#include "Tz/CPtrRef.h"

namespace Tz {

// A view of `size` elements of T, sharing ownership of the memory through a
// CPtrRef holder (null for memory the slice does not own). Copies share the
// holder; the elements are never copied.
template <typename T> class CSlice {
public:
  CSlice() = default;

  // Adopts one reference of `holder` (which may be null).
  CSlice(CPtrRef* holder, T* data, uint64_t size) : m_holder(holder), m_data(data), m_size(size) {}

  // A slice over memory it does not own.
  CSlice(T* data, uint64_t size) : m_data(data), m_size(size) {}

  // A slice owning `size` new, value-initialised elements.
  static CSlice Allocate(uint64_t size) {
    T* data = new T[size]();
    return CSlice(CPtrRef::CreateArray(data), data, size);
  }

  CSlice(CSlice const& other) : m_holder(other.m_holder), m_data(other.m_data), m_size(other.m_size) {
    if (m_holder != nullptr) {
      m_holder->AddRef();
    }
  }

  CSlice(CSlice&& other) noexcept
      : m_holder(std::exchange(other.m_holder, nullptr)), m_data(std::exchange(other.m_data, nullptr)),
        m_size(std::exchange(other.m_size, 0)) {}

  CSlice& operator=(CSlice const& other) {
    if (m_holder != other.m_holder) {
      if (other.m_holder != nullptr) {
        other.m_holder->AddRef();
      }
      if (m_holder != nullptr) {
        m_holder->DelRef();
      }
      m_holder = other.m_holder;
    }
    m_data = other.m_data;
    m_size = other.m_size;
    return *this;
  }

  CSlice& operator=(CSlice&& other) noexcept {
    if (this != &other) {
      Release();
      m_holder = std::exchange(other.m_holder, nullptr);
      m_data = std::exchange(other.m_data, nullptr);
      m_size = std::exchange(other.m_size, 0);
    }
    return *this;
  }

  ~CSlice() { Release(); }

  // `count` elements from `offset`, sharing this slice's holder.
  CSlice Sub(uint64_t offset, uint64_t count) const {
    if (offset > m_size) {
      offset = m_size;
    }
    if (count > m_size - offset) {
      count = m_size - offset;
    }
    if (m_holder != nullptr) {
      m_holder->AddRef();
    }
    return CSlice(m_holder, m_data + offset, count);
  }

  T* GetData() const { return m_data; }
  uint64_t GetSize() const { return m_size; }
  CPtrRef* GetHolder() const { return m_holder; }
  bool IsEmpty() const { return m_data == nullptr || m_size == 0; }
  T& operator[](uint64_t index) const { return m_data[index]; }
  T* begin() const { return m_data; }
  T* end() const { return m_data + m_size; }

private:
  void Release() {
    if (m_holder != nullptr) {
      m_holder->DelRef();
      m_holder = nullptr;
    }
  }

  CPtrRef* m_holder = nullptr;
  T* m_data = nullptr;
  uint64_t m_size = 0;
};

} // namespace Tz
