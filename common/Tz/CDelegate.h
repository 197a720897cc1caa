#pragma once

#include <cstdint>
#include <type_traits>

#include "Tz/CFunctor.h"

namespace Tz {

template <typename Signature> class CDelegate;

// Multicast delegate: calls its subscribers in the order they subscribed.
// Every subscriber is copied before the first is called, so a subscriber may
// unsubscribe itself or another during a call; the change applies from the
// next invocation. Takes no lock: subscription changes must not overlap an
// invocation on another thread.
template <typename R, typename... Args> class CDelegate<R(Args...)> {
public:
  using Functor_t = CFunctor<R(Args...)>;

  CDelegate() = default;
  CDelegate(CDelegate const&) = delete;
  CDelegate& operator=(CDelegate const&) = delete;
  ~CDelegate() { Clear(); }

  // Adds a subscriber; returns the new number of subscribers.
  uint64_t Subscribe(Functor_t const& functor) {
    auto* node = new Node_t{functor, nullptr, m_head};
    if (m_head != nullptr) {
      m_head->previous = node;
    }
    m_head = node;
    return ++m_count;
  }

  // Removes the first entry equal to `functor`; one not subscribed is ignored.
  // Returns the number of subscribers left.
  uint64_t Unsubscribe(Functor_t const& functor) {
    for (Node_t* node = m_head; node != nullptr; node = node->next) {
      if (node->functor == functor) {
        Unlink(node);
        delete node;
        --m_count;
        break;
      }
    }
    return m_count;
  }

  // Calls every subscriber with the same arguments. A delegate returning a
  // value gives the result of the newest subscriber, or R{} with none.
  R Invoke(Args... args) const { return Recurse(m_head, args...); }
  R operator()(Args... args) const { return Recurse(m_head, args...); }

  uint64_t GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }

  void Clear() {
    while (m_head != nullptr) {
      Node_t* next = m_head->next;
      delete m_head;
      m_head = next;
    }
    m_count = 0;
  }

private:
  struct Node_t {
    Functor_t functor;
    Node_t* previous;
    Node_t* next;
  };

  static R Recurse(Node_t const* position, Args... args) {
    if (position == nullptr) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    Functor_t const copy = position->functor;
    Recurse(position->next, args...);
    return copy(args...);
  }

  void Unlink(Node_t* node) {
    if (node->previous != nullptr) {
      node->previous->next = node->next;
    } else {
      m_head = node->next;
    }
    if (node->next != nullptr) {
      node->next->previous = node->previous;
    }
  }

  Node_t* m_head = nullptr;
  uint64_t m_count = 0;
};

} // namespace Tz
