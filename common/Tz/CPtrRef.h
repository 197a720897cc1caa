#pragma once

#include "Tz/Atomic.h"

namespace Tz {

// Reference-counted holder of one object. Created with one reference; the
// last DelRef() frees the object through its deleter, then the holder.
class CPtrRef {
public:
  using Delete_f = void (*)(void* object);
  using Destroy_f = void (*)(CPtrRef* holder);

  template <typename T> struct Deleter_t {
    static void Delete(void* object) { delete static_cast<T*>(object); }
  };
  template <typename T> struct Deleter_t<T[]> {
    static void Delete(void* object) { delete[] static_cast<T*>(object); }
  };

  // Holder of an object freed with `delete`.
  template <typename T> static CPtrRef* Create(T* object) { return new CPtrRef(object, &Deleter_t<T>::Delete); }
  // Holder of an array freed with `delete[]`.
  template <typename T> static CPtrRef* CreateArray(T* array) { return new CPtrRef(array, &Deleter_t<T[]>::Delete); }
  // Holder with a release action of its own (for example an AVBufferRef unref).
  static CPtrRef* Create(void* object, Delete_f deleter) { return new CPtrRef(object, deleter); }

  // A holder that lives inside a larger object instead of on its own (one
  // allocation for both): created with one reference; when the last goes,
  // `destroy` runs instead of the default action and frees that object, the
  // holder with it. `deleter` may be null.
  CPtrRef(void* object, Delete_f deleter, Destroy_f destroy)
      : m_object(object), m_count(1), m_deleter(deleter), m_destroy(destroy) {}
  ~CPtrRef() = default;
  CPtrRef(CPtrRef const&) = delete;
  CPtrRef& operator=(CPtrRef const&) = delete;

  void AddRef() { Atomic::Increment<unsigned int>(&m_count); }
  void DelRef();

  void* GetObject() const { return m_object; }
  unsigned int GetCount() const { return __atomic_load_n(&m_count, __ATOMIC_ACQUIRE); }

private:
  CPtrRef(void* object, Delete_f deleter);
  friend struct Deleter_t<CPtrRef>;

  void* m_object;
  unsigned int volatile m_count;
  Delete_f m_deleter;
  Destroy_f m_destroy;
};

// Destroys a holder: frees its object (when there is one), then the holder.
template <> struct CPtrRef::Deleter_t<CPtrRef> {
  static void Delete(CPtrRef* holder) {
    if (holder->m_object != nullptr && holder->m_deleter != nullptr) {
      holder->m_deleter(holder->m_object);
    }
    delete holder;
  }
};

inline CPtrRef::CPtrRef(void* object, Delete_f deleter)
    : m_object(object), m_count(1), m_deleter(deleter), m_destroy(&Deleter_t<CPtrRef>::Delete) {}

inline void CPtrRef::DelRef() {
  if (Atomic::Decrement<unsigned int>(&m_count) == 0) {
    m_destroy(this);
  }
}

} // namespace Tz
