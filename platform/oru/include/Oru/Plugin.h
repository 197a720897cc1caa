#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Oru/PluginRegistry.h"
#include "Tz/CUncopyable.h"

namespace Oru {

// Every framework interface that a plug-in can implement names itself with
//   static constexpr char const* INTERFACE_NAME = "<its class name>";
// The name keys the interface's one factory in the process, so it must be the
// interface's own: the class name, qualified by its namespace except Oru
// ("AacDecoder" for Oru::AacDecoder). An interface that forgot to declare it
// would inherit its base's and share the base's factory, and the two would be
// cast into each other; PluginFactory<I> therefore refuses to compile unless
// I::INTERFACE_NAME is I's own name.

namespace Detail {

// The compiler's signature of this function, which names T.
template <class T> constexpr std::string_view Signature() { return __PRETTY_FUNCTION__; }

// "Oru::AacDecoder" for Oru::AacDecoder, as GCC ("[with T = ...; ...]") and
// Clang ("[T = ...]") write it.
template <class T> constexpr std::string_view QualifiedName() {
  std::string_view const signature = Signature<T>();
  std::string_view::size_type const start = signature.find("T = ") + 4;
  return signature.substr(start, signature.find_first_of(";]", start) - start);
}

} // namespace Detail

// The name interface I must declare: its qualified class name without "Oru::".
template <class I> constexpr std::string_view InterfaceNameOf() {
  std::string_view name = Detail::QualifiedName<I>();
  constexpr std::string_view FRAMEWORK = "Oru::";
  if (name.substr(0, FRAMEWORK.size()) == FRAMEWORK) {
    name.remove_prefix(FRAMEWORK.size());
  }
  return name;
}

// True when I declares INTERFACE_NAME as its own name (not a base's).
template <class I> constexpr bool DeclaresOwnInterfaceName() {
  return std::string_view(I::INTERFACE_NAME) == InterfaceNameOf<I>();
}

// Makes new instances of one implementation of interface I.
template <class I> class IPluginRegistrar : private Tz::CUncopyable {
public:
  virtual ~IPluginRegistrar() = default;
  // A new instance; the caller owns it.
  virtual I* GetPlugin() = 0;
};

// The factory of interface I: registrars by name, ordered byte-wise.
template <class I> class PluginFactory {
  static_assert(DeclaresOwnInterfaceName<I>(),
                "The interface must declare its own INTERFACE_NAME: its class name without \"Oru::\"");

public:
  static PluginFactory& Instance() {
    static PluginFactory factory(PluginFactoryBase::ForInterface(I::INTERFACE_NAME));
    return factory;
  }

  void Register(std::string const& name, IPluginRegistrar<I>* registrar) { m_base.Register(name, registrar); }
  void Unregister(std::string const& name) { m_base.Unregister(name); }

  IPluginRegistrar<I>* Find(std::string const& name) const {
    return static_cast<IPluginRegistrar<I>*>(m_base.Find(name));
  }

  // A new instance of what is registered under `name`, or null.
  std::unique_ptr<I> Create(std::string const& name) const {
    IPluginRegistrar<I>* registrar = Find(name);
    return std::unique_ptr<I>(registrar != nullptr ? registrar->GetPlugin() : nullptr);
  }

  std::vector<std::string> GetNames() const { return m_base.GetNames(); }
  size_t GetCount() const { return m_base.GetCount(); }

private:
  explicit PluginFactory(PluginFactoryBase& base) : m_base(base) {}
  PluginFactoryBase& m_base;
};

// Registers itself under `name` in the factory of I; GetPlugin() makes a new Impl.
template <class I, class Impl> class PluginRegistrar : public IPluginRegistrar<I> {
public:
  explicit PluginRegistrar(std::string const& name) { PluginFactory<I>::Instance().Register(name, this); }
  ~PluginRegistrar() override = default;
  I* GetPlugin() override { return new Impl(); }
};

} // namespace Oru

namespace Oru {

// Framework plug-ins loaded by name: Initialize("ccdecoder") loads
// libccdecoder.so once (from the directories added with AddSearchDirectory,
// then the directory of the framework library, then the loader's own search
// path) and runs its InitializePlugin.
class Plugin : private Tz::CUncopyable {
public:
  static Plugin& Instance();
  // True when the plug-in is (or already was) initialised.
  bool Initialize(std::string const& name);
  void AddSearchDirectory(std::string const& directory);

private:
  Plugin() = default;
  struct State_t;
  State_t& GetState();
};

} // namespace Oru
