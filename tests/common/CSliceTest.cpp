/*
 * Checks the shared ownership behind slices: copies and sub-slices point into the same bytes and
 * count on one holder, whose release action runs when the last of them goes. CountingDelete
 * records how often and on which thread that happens, in globals because it is a plain function.
 * Slices are therefore dropped on different threads in a fixed order, with joins between the
 * steps.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Tz/CSlice.h"

namespace {

std::atomic<int> g_deletes{0};
std::atomic<std::thread::id> g_deleteThread;

void CountingDelete(void* object) {
  ++g_deletes;
  g_deleteThread = std::this_thread::get_id();
  delete[] static_cast<unsigned char*>(object);
}

TEST(CSlice, CopiesShareTheBytesAndTheLastCopyFreesThemOnce) {
  g_deletes = 0;
  auto* bytes = new unsigned char[16];
  for (int i = 0; i < 16; ++i) {
    bytes[i] = static_cast<unsigned char>(i);
  }
  auto first = std::make_unique<Tz::CSlice<unsigned char>>(Tz::CPtrRef::Create(bytes, &CountingDelete), bytes, 16);
  Tz::CSlice<unsigned char> second = *first;
  // Asks for 100 elements from offset 8 of 16 and is cut to the 8 that exist.
  Tz::CSlice<unsigned char> tail = first->Sub(8, 100);
  EXPECT_EQ(second.GetData(), bytes);
  EXPECT_EQ(tail.GetSize(), 8u);
  EXPECT_EQ(tail[0], 8);
  EXPECT_EQ(first->GetHolder()->GetCount(), 3u);

  std::thread other([moved = std::move(second)]() mutable {
    unsigned sum = 0;
    for (unsigned char byte : moved) {
      sum += byte;
    }
    // 0 + 1 + ... + 15 = 120.
    EXPECT_EQ(sum, 120u);
  });
  first.reset();
  other.join();
  // The other two slices are gone, but tail still holds the bytes, although it covers only half of
  // them.
  EXPECT_EQ(g_deletes, 0);
  std::thread last([dropped = std::move(tail)]() mutable { dropped = Tz::CSlice<unsigned char>(); });
  // Read before join, after which the thread object no longer has this id.
  std::thread::id const lastId = last.get_id();
  last.join();
  EXPECT_EQ(g_deletes, 1);
  EXPECT_EQ(g_deleteThread.load(), lastId);
}

TEST(CSlice, AssignmentReleasesTheOldHolderAndKeepsTheSameOne) {
  auto a = Tz::CSlice<float>::Allocate(4);
  auto b = Tz::CSlice<float>::Allocate(4);
  Tz::CPtrRef* holderA = a.GetHolder();
  Tz::CSlice<float> c = a;
  EXPECT_EQ(holderA->GetCount(), 2u);
  c = a.Sub(1, 2); // same holder: the count stays
  EXPECT_EQ(holderA->GetCount(), 2u);
  EXPECT_EQ(c.GetData(), a.GetData() + 1);
  c = b;
  EXPECT_EQ(holderA->GetCount(), 1u);
  EXPECT_EQ(b.GetHolder()->GetCount(), 2u);
  Tz::CSlice<float> unowned(a.GetData(), 4);
  EXPECT_EQ(unowned.GetHolder(), nullptr);
  EXPECT_EQ(a[0], 0.0f);
}

} // namespace
