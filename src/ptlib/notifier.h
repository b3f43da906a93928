// Notifiers: callbacks to a member function (source object, INT parameter) of an object.
//
//   class Foo : public PObject {
//     PDECLARE_NOTIFIER(PTimer, Foo, OnTimeout);   // declares virtual void OnTimeout(PTimer&, INT)
//   };
//   timer.SetNotifier(PCREATE_NOTIFIER(OnTimeout));  // inside a member of Foo
#pragma once

#include <type_traits>

#include "ptlib/object.h"

// The callable part of a notifier: holds the target object and calls one function on it.
class PNotifierFunction : public PObject {
  PCLASSINFO(PNotifierFunction, PObject);

public:
  explicit PNotifierFunction(void* obj) : object(obj) {}
  PNotifierFunction(const PNotifierFunction&) = delete;
  PNotifierFunction& operator=(const PNotifierFunction&) = delete;
  virtual void Call(PObject& notifier, INT extra) const = 0;
  void* GetObject() const { return object; }

protected:
  void* object;

private:
  friend class PNotifier;
  mutable unsigned references_ = 0;  // changed atomically by PNotifier
};

// A shared handle to a notifier function. Two notifiers are equal when both are empty, or when
// they call the same function on the same object.
class PNotifier : public PObject {
  PCLASSINFO(PNotifier, PObject);

public:
  PNotifier() = default;
  PNotifier(PNotifierFunction* func) : func_(func) { AddRef(); }  // takes ownership
  PNotifier(const PNotifier& other) : PObject(), func_(other.func_) { AddRef(); }
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the func_ test covers self-assignment
  PNotifier& operator=(const PNotifier& other) {
    if (func_ != other.func_) {
      PNotifierFunction* old = func_;
      func_ = other.func_;
      AddRef();
      Release(old);
    }
    return *this;
  }
  ~PNotifier() override { Release(func_); }

  void operator()(PObject& notifier, INT extra) const {
    if (func_ != nullptr)
      func_->Call(notifier, extra);
    else
      PAssertAlways(PNullPointerReference);
  }
  BOOL IsNULL() const { return func_ == nullptr; }
  explicit operator bool() const { return func_ != nullptr; }
  PNotifierFunction* GetFunction() const { return func_; }
  void* GetObject() const { return func_ != nullptr ? func_->GetObject() : nullptr; }

  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PNotifier(*this); }
  bool operator==(const PNotifier& n) const { return Compare(n) == EqualTo; }
  bool operator!=(const PNotifier& n) const { return Compare(n) != EqualTo; }

private:
  void AddRef() {
    if (func_ != nullptr)
      __atomic_add_fetch(&func_->references_, 1, __ATOMIC_RELAXED);
  }
  static void Release(PNotifierFunction* func) {
    if (func != nullptr && __atomic_sub_fetch(&func->references_, 1, __ATOMIC_ACQ_REL) == 0)
      delete func;
  }

  PNotifierFunction* func_ = nullptr;
};

#define PDECLARE_NOTIFIER(notifier, notifiee, func)                                                \
  class func##_PNotifier : public PNotifierFunction {                                              \
  public:                                                                                          \
    explicit func##_PNotifier(notifiee* obj) : PNotifierFunction(obj) {}                           \
    void Call(PObject& note, INT extra) const override {                                           \
      static_cast<notifiee*>(object)->func(static_cast<notifier&>(note), extra);                   \
    }                                                                                              \
  };                                                                                               \
  friend class func##_PNotifier;                                                                   \
  virtual void func(notifier& note, INT extra)

// A notifier calling func on this object (use inside a member of the declaring class).
#define PCREATE_NOTIFIER(func) PNotifier(new func##_PNotifier(this))
// A notifier calling func on obj.
#define PCREATE_NOTIFIER2(obj, func)                                                               \
  PNotifier(new std::remove_pointer_t<decltype(obj)>::func##_PNotifier(obj))
