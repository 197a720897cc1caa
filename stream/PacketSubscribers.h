#pragma once

#include <atomic>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include "Tz/CFunctor.h"

// Subscribers to a container's packets as read (its clocks), shared by the
// container and the clocks so that a clock may outlive its container. The
// reading thread holds the list's own lock while it delivers: Unsubscribe()
// from another thread returns once a running delivery has ended, and from
// inside a delivery (a clock released in a callback) it does not wait; a
// subscriber removed during a delivery is not called again in it.
class PacketSubscribers {
public:
  using Functor_t = Tz::CFunctor<void(AVPacket const&, AVRational const&)>;

  void Subscribe(Functor_t const& functor);
  void Unsubscribe(Functor_t const& functor);
  void Deliver(AVPacket const& packet, AVRational const& timeBase);
  // Removes every subscriber; later subscriptions are ignored.
  void Close();

private:
  struct Entry_t {
    Functor_t functor;
    bool alive;
  };

  std::recursive_mutex m_lock;
  std::vector<Entry_t> m_entries;
  bool m_delivering = false;
  bool m_closed = false;
  std::atomic<size_t> m_count{0};
};
