#include <gtest/gtest.h>

#include "Oru/AacDecoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/Plugin.h"

// Interfaces of the tests (a named namespace: the names are part of the keys).
namespace PluginFactoryTest {

struct Greeter {
  static constexpr char const* INTERFACE_NAME = "PluginFactoryTest::Greeter";
  virtual ~Greeter() = default;
  virtual int Id() const = 0;
};
// A second interface built on the first that forgets to name itself: it
// would have Greeter's factory, and a PluginFactory<Forgetful> does not compile.
struct Forgetful : Greeter {
  virtual int Mood() const = 0;
};
// One that copied another interface's name.
struct Copied : Greeter {
  static constexpr char const* INTERFACE_NAME = "PluginFactoryTest::Greeter";
};
struct Polite : Greeter {
  static constexpr char const* INTERFACE_NAME = "PluginFactoryTest::Polite";
};

} // namespace PluginFactoryTest

namespace {

using PluginFactoryTest::Greeter;

struct English : Greeter {
  int Id() const override { return 1; }
};
struct French : Greeter {
  int Id() const override { return 2; }
};

// Checked by the compiler; the test below only reports it.
static_assert(Oru::DeclaresOwnInterfaceName<Greeter>());
static_assert(Oru::DeclaresOwnInterfaceName<PluginFactoryTest::Polite>());
static_assert(!Oru::DeclaresOwnInterfaceName<PluginFactoryTest::Forgetful>());
static_assert(!Oru::DeclaresOwnInterfaceName<PluginFactoryTest::Copied>());

TEST(PluginFactory, AnInterfaceMustDeclareItsOwnName) {
  EXPECT_EQ(Oru::InterfaceNameOf<Oru::AacDecoder>(), "AacDecoder");
  EXPECT_EQ(Oru::InterfaceNameOf<PluginFactoryTest::Forgetful>(), "PluginFactoryTest::Forgetful");
  EXPECT_TRUE(Oru::DeclaresOwnInterfaceName<Oru::AacDecoder>());
  EXPECT_TRUE(Oru::DeclaresOwnInterfaceName<Oru::AdtsDecoder>()); // a decoder built on another's base
  EXPECT_FALSE(Oru::DeclaresOwnInterfaceName<PluginFactoryTest::Forgetful>());
  EXPECT_FALSE(Oru::DeclaresOwnInterfaceName<PluginFactoryTest::Copied>());
  // Interfaces with their own names have factories of their own.
  Oru::PluginRegistrar<Greeter, English> english("zz-own");
  EXPECT_EQ(Oru::PluginFactory<PluginFactoryTest::Polite>::Instance().Find("zz-own"), nullptr);
  EXPECT_EQ(Oru::PluginFactory<Greeter>::Instance().Find("zz-own"), &english);
  Oru::PluginFactory<Greeter>::Instance().Unregister("zz-own");
}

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
