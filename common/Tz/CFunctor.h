#pragma once

#include <type_traits>
#include <utility>

#include "Tz/CPtrRef.h"

namespace Tz {

template <typename Signature> class CFunctor;

// A callable made of a plain wrapper function and the object it is called
// on. Two functors are the same subscriber when wrapper and object agree.
template <typename R, typename... Args> class CFunctor<R(Args...)> {
public:
  using Wrapper_t = R (*)(void const* object, Args...);

  CFunctor() = default;

  // Adopts one reference of `holder` (null for a functor that owns nothing).
  CFunctor(Wrapper_t wrapper, void const* object, CPtrRef* holder = nullptr)
      : m_wrapper(wrapper), m_holder(holder), m_object(object) {}

  // A functor owning a copy of `callable` (a lambda, say), freed with the last copy.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CFunctor> &&
                                                    std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  static CFunctor FromCallable(F&& callable) {
    using Callable_t = std::decay_t<F>;
    auto* object = new Callable_t(std::forward<F>(callable));
    return CFunctor(&CallableWrapper<Callable_t>, object, CPtrRef::Create(object));
  }

  CFunctor(CFunctor const& other) : m_wrapper(other.m_wrapper), m_holder(other.m_holder), m_object(other.m_object) {
    if (m_holder != nullptr) {
      m_holder->AddRef();
    }
  }

  CFunctor(CFunctor&& other) noexcept
      : m_wrapper(std::exchange(other.m_wrapper, nullptr)), m_holder(std::exchange(other.m_holder, nullptr)),
        m_object(std::exchange(other.m_object, nullptr)) {}

  CFunctor& operator=(CFunctor const& other) {
    CFunctor copy(other);
    Swap(copy);
    return *this;
  }

  CFunctor& operator=(CFunctor&& other) noexcept {
    CFunctor moved(std::move(other));
    Swap(moved);
    return *this;
  }

  ~CFunctor() {
    if (m_holder != nullptr) {
      m_holder->DelRef();
    }
  }

  R operator()(Args... args) const { return m_wrapper(m_object, std::forward<Args>(args)...); }

  bool operator==(CFunctor const& other) const { return m_wrapper == other.m_wrapper && m_object == other.m_object; }
  bool operator!=(CFunctor const& other) const { return !(*this == other); }
  explicit operator bool() const { return m_wrapper != nullptr; }

  Wrapper_t GetWrapper() const { return m_wrapper; }
  void const* GetObject() const { return m_object; }
  CPtrRef* GetHolder() const { return m_holder; }

private:
  template <typename Callable_t> static R CallableWrapper(void const* object, Args... args) {
    auto* callable = static_cast<Callable_t*>(const_cast<void*>(object));
    return (*callable)(std::forward<Args>(args)...);
  }

  void Swap(CFunctor& other) noexcept {
    std::swap(m_wrapper, other.m_wrapper);
    std::swap(m_holder, other.m_holder);
    std::swap(m_object, other.m_object);
  }

  Wrapper_t m_wrapper = nullptr;
  CPtrRef* m_holder = nullptr;
  void const* m_object = nullptr;
};

namespace INTERNAL {

// Wrappers that call a member function on the functor's object. Functors made
// from them hold no reference: the object must outlive their use.
template <class Class, typename R> struct CMemberFunctorFactory0 {
  template <R (Class::*Method)()> static R Wrapper(void const* object) {
    return (static_cast<Class*>(const_cast<void*>(object))->*Method)();
  }
};

template <class Class, typename R, typename A1> struct CMemberFunctorFactory1 {
  template <R (Class::*Method)(A1)> static R Wrapper(void const* object, A1 a1) {
    return (static_cast<Class*>(const_cast<void*>(object))->*Method)(std::forward<A1>(a1));
  }
};

template <class Class, typename R, typename A1, typename A2> struct CMemberFunctorFactory2 {
  template <R (Class::*Method)(A1, A2)> static R Wrapper(void const* object, A1 a1, A2 a2) {
    return (static_cast<Class*>(const_cast<void*>(object))->*Method)(std::forward<A1>(a1), std::forward<A2>(a2));
  }
};

template <class Class, typename R, typename A1, typename A2, typename A3> struct CMemberFunctorFactory3 {
  template <R (Class::*Method)(A1, A2, A3)> static R Wrapper(void const* object, A1 a1, A2 a2, A3 a3) {
    return (static_cast<Class*>(const_cast<void*>(object))->*Method)(std::forward<A1>(a1), std::forward<A2>(a2),
                                                                     std::forward<A3>(a3));
  }
};

template <auto Method, typename MethodType> struct MemberFunctorMaker;

template <auto Method, class Class, typename R, typename... Args>
struct MemberFunctorMaker<Method, R (Class::*)(Args...)> {
  using Functor_t = CFunctor<R(Args...)>;
  static R Wrapper(void const* object, Args... args) {
    return (static_cast<Class*>(const_cast<void*>(object))->*Method)(std::forward<Args>(args)...);
  }
};

} // namespace INTERNAL

// CFunctor calling `Method` on `object`: MakeMemberFunctor<&Class::Method>(this).
template <auto Method, class Class> auto MakeMemberFunctor(Class* object) {
  using Maker_t = INTERNAL::MemberFunctorMaker<Method, decltype(Method)>;
  return typename Maker_t::Functor_t(&Maker_t::Wrapper, object);
}

} // namespace Tz
