#pragma once

#include <functional>
#include <utility>

namespace Oru {

// Runs an action when the scope that holds it ends (also on an early return).
class ScopeExit {
public:
  explicit ScopeExit(std::function<void()> action) : m_action(std::move(action)) {}
  ~ScopeExit() {
    if (m_action) {
      m_action();
    }
  }
  ScopeExit(ScopeExit const&) = delete;
  ScopeExit& operator=(ScopeExit const&) = delete;
  // The action will not run.
  void Dismiss() { m_action = nullptr; }

private:
  std::function<void()> m_action;
};

} // namespace Oru
