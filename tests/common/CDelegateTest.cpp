/*
 * Checks how a delegate calls, removes and owns its subscribers. Recorders append "name:value" to
 * one shared journal, so a single comparison shows who was called, with what and in which order. A
 * recorder can also unsubscribe a functor from inside its own call, which tests changes to the
 * list during a call. Functors made anew from the same object and method count as equal, and
 * unsubscribing relies on that.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tz/CDelegate.h"

namespace {

// Subscribers that record their calls into one shared journal.
struct Recorder {
  std::vector<std::string>* journal;
  std::string name;
  bool result = true;
  // Null means the recorder leaves the subscriptions alone. Otherwise toUnsubscribe is removed on
  // each call.
  Tz::CDelegate<bool(int)>* unsubscribeFrom = nullptr;
  Tz::CFunctor<bool(int)> toUnsubscribe;

  bool OnValue(int value) {
    // Written before the removal, so the call that unsubscribes is itself in the journal.
    journal->push_back(name + ":" + std::to_string(value));
    if (unsubscribeFrom != nullptr) {
      unsubscribeFrom->Unsubscribe(toUnsubscribe);
    }
    return result;
  }
  Tz::CFunctor<bool(int)> Functor() { return Tz::MakeMemberFunctor<&Recorder::OnValue>(this); }
};

TEST(CDelegate, CallsSubscribersInSubscriptionOrderAndReturnsTheNewestResult) {
  std::vector<std::string> journal;
  Recorder a{&journal, "a", true}, b{&journal, "b", true}, c{&journal, "c", false};
  Tz::CDelegate<bool(int)> delegate;
  EXPECT_FALSE(delegate(0)); // no subscriber
  EXPECT_EQ(delegate.Subscribe(a.Functor()), 1u);
  EXPECT_EQ(delegate.Subscribe(b.Functor()), 2u);
  EXPECT_EQ(delegate.Subscribe(c.Functor()), 3u);
  // a and b return true and c returns false, so false can only be the result of the last
  // subscriber.
  EXPECT_FALSE(delegate(7));
  EXPECT_EQ(journal, (std::vector<std::string>{"a:7", "b:7", "c:7"}));
}

TEST(CDelegate, DuplicateAndUnknownUnsubscriptions) {
  std::vector<std::string> journal;
  Recorder a{&journal, "a"}, b{&journal, "b"};
  Tz::CDelegate<bool(int)> delegate;
  delegate.Subscribe(a.Functor());
  delegate.Subscribe(a.Functor());
  delegate(1);
  EXPECT_EQ(journal, (std::vector<std::string>{"a:1", "a:1"}));
  // Removes one of the two equal entries, not both, so 1 remains.
  EXPECT_EQ(delegate.Unsubscribe(a.Functor()), 1u);
  EXPECT_EQ(delegate.Unsubscribe(b.Functor()), 1u); // not subscribed: nothing changes
  journal.clear();
  delegate(2);
  EXPECT_EQ(journal, std::vector<std::string>{"a:2"});
}

TEST(CDelegate, ASubscriberRemovingItselfDuringACallDisturbsNothingElse) {
  std::vector<std::string> journal;
  Tz::CDelegate<bool(int)> delegate;
  Recorder a{&journal, "a"}, b{&journal, "b"}, c{&journal, "c"};
  b.unsubscribeFrom = &delegate;
  b.toUnsubscribe = b.Functor();
  delegate.Subscribe(a.Functor());
  delegate.Subscribe(b.Functor());
  delegate.Subscribe(c.Functor());
  // b removes itself in this call, yet c still gets its 1: the removal must not make the running
  // call skip a neighbour.
  delegate(1);
  delegate(2);
  EXPECT_EQ(journal, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:2", "c:2"}));
  EXPECT_EQ(delegate.GetCount(), 2u);
}

TEST(CDelegate, ASubscriberRemovingALaterOneTakesEffectAtTheNextCall) {
  std::vector<std::string> journal;
  Tz::CDelegate<bool(int)> delegate;
  Recorder a{&journal, "a"}, b{&journal, "b"};
  a.unsubscribeFrom = &delegate;
  a.toUnsubscribe = b.Functor();
  delegate.Subscribe(a.Functor());
  delegate.Subscribe(b.Functor());
  // b is removed before its turn but is still called with 1; only the next call leaves it out.
  delegate(1);
  delegate(2);
  EXPECT_EQ(journal, (std::vector<std::string>{"a:1", "b:1", "a:2"}));
}

TEST(CDelegate, OwningFunctorsLiveAsLongAsTheirLastCopy) {
  auto counter = std::make_shared<int>(0);
  std::weak_ptr<int> watch = counter;
  Tz::CDelegate<void(int)> delegate;
  {
    auto functor = Tz::CFunctor<void(int)>::FromCallable([counter](int add) { *counter += add; });
    // From here on only the functor's copies keep the counter alive, and after the block only the
    // one in the delegate.
    counter.reset();
    delegate.Subscribe(functor);
  }
  delegate(3);
  delegate(4);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(*watch.lock(), 7);
  delegate.Clear();
  EXPECT_TRUE(watch.expired());
}

} // namespace
