/*
 * Keeps one factory per interface name, each mapping plugin names to registrar pointers, and loads
 * the libraries that can fill them. One lock guards the table of factories and a separate lock in
 * each factory guards its own names, so work on one interface does not block another.
 */
#include "Oru/PluginRegistry.h"

#include <dlfcn.h>

#include <memory>

#include "Tz/MyPrintf.h"

namespace Oru {

namespace {

struct Factories_t {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<PluginFactoryBase>> byInterface;
};

// Built on first use, so registration works even from static constructors that run early.
Factories_t& GetFactories() {
  static Factories_t factories;
  return factories;
}

} // namespace

PluginFactoryBase::PluginFactoryBase(std::string interfaceName) : m_interfaceName(std::move(interfaceName)) {}

PluginFactoryBase::~PluginFactoryBase() = default;

// Finds or creates the factory. The table holds pointers and no entry is removed here, so the
// returned reference stays valid as others are added.
PluginFactoryBase& PluginFactoryBase::ForInterface(char const* interfaceName) {
  Factories_t& factories = GetFactories();
  std::lock_guard<std::mutex> guard(factories.lock);
  std::unique_ptr<PluginFactoryBase>& slot = factories.byInterface[interfaceName];
  if (!slot) {
    slot = std::make_unique<PluginFactoryBase>(interfaceName);
  }
  return *slot;
}

std::vector<std::string> PluginFactoryBase::GetInterfaceNames() {
  Factories_t& factories = GetFactories();
  std::lock_guard<std::mutex> guard(factories.lock);
  std::vector<std::string> names;
  for (auto const& entry : factories.byInterface) {
    names.push_back(entry.first);
  }
  return names;
}

void PluginFactoryBase::Register(std::string const& name, void* registrar) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A second registration under the same name replaces the first. The pointer is stored as is and
  // not owned.
  m_registrars[name] = registrar;
}

void PluginFactoryBase::Unregister(std::string const& name) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_registrars.erase(name);
}

void* PluginFactoryBase::Find(std::string const& name) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_registrars.find(name);
  return it != m_registrars.end() ? it->second : nullptr;
}

std::vector<std::string> PluginFactoryBase::GetNames() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::string> names;
  for (auto const& entry : m_registrars) {
    names.push_back(entry.first);
  }
  return names;
}

size_t PluginFactoryBase::GetCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_registrars.size();
}

bool LoadPlugin(std::string const& path) {
  // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
  // plugin's symbols from other libraries.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    Tz::MyPrintf("LoadPlugin(): %s", dlerror());
    return false;
  }
  using Initialize_f = void (*)();
  auto initialize = reinterpret_cast<Initialize_f>(dlsym(library, "InitializePlugin"));
  if (initialize == nullptr) {
    Tz::MyPrintf("LoadPlugin(): %s has no InitializePlugin", path.c_str());
    dlclose(library);
    return false;
  }
  // The handle stays open from here on, because whatever the plugin registers may point into its
  // code.
  initialize();
  return true;
}

} // namespace Oru
