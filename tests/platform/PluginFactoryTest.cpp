#include <gtest/gtest.h>

#include "Oru/Plugin.h"

namespace {

struct Greeter {
  static constexpr char const* INTERFACE_NAME = "TestGreeter";
  virtual ~Greeter() = default;
  virtual int Id() const = 0;
};
struct English : Greeter {
  int Id() const override { return 1; }
};
struct French : Greeter {
  int Id() const override { return 2; }
};

TEST(PluginFactory, OneFactoryPerInterfaceWithRegistrarsByName) {
  auto& factory = Oru::PluginFactory<Greeter>::Instance();
  EXPECT_EQ(&factory.Instance(), &Oru::PluginFactory<Greeter>::Instance());
  EXPECT_EQ(factory.Find("nobody"), nullptr);
  EXPECT_EQ(factory.Create("nobody"), nullptr);

  Oru::PluginRegistrar<Greeter, English> english("zz-test");
  ASSERT_EQ(factory.Find("zz-test"), &english);
  auto first = factory.Create("zz-test");
  auto second = factory.Create("zz-test");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->Id(), 1);

  // A later registration under the same name replaces the earlier one.
  Oru::PluginRegistrar<Greeter, French> french("zz-test");
  EXPECT_EQ(factory.Create("zz-test")->Id(), 2);
  EXPECT_EQ(factory.GetNames(), std::vector<std::string>{"zz-test"});
  factory.Unregister("zz-test");
}

TEST(PluginFactory, NamesAreOrderedBytewise) {
  auto& factory = Oru::PluginFactory<Greeter>::Instance();
  Oru::PluginRegistrar<Greeter, English> lower("ffmpeg");
  Oru::PluginRegistrar<Greeter, English> upper("Zeta");
  Oru::PluginRegistrar<Greeter, English> digit("0day");
  EXPECT_EQ(factory.GetNames(), (std::vector<std::string>{"0day", "Zeta", "ffmpeg"}));
  for (auto const& name : factory.GetNames()) {
    factory.Unregister(name);
  }
}

} // namespace
