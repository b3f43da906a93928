// Objects that exist at most once per process (the settings store, the translator).
//
// Singleton<T>::Instance creates the object on first use under T's own lock and hands out the
// same object afterwards. Every singleton enters itself into one process-wide registry, which
// deletes them all once, in the order in which they were created, at program exit (or when
// SingletonBase::DeleteAll is called). After the exit-time deletion the registry is closed: a
// late Instance call is reported as an assertion and answers NULL instead of building an object
// that nothing would ever delete or handing out freed memory.
#pragma once

#include <atomic>
#include <stdexcept>
#include <typeinfo>

#include "ptlib/mutex.h"

class SingletonBase {
public:
  // Registers the object under its name (not copied: a literal).
  explicit SingletonBase(const char* name);
  virtual ~SingletonBase();
  SingletonBase(const SingletonBase&) = delete;
  SingletonBase& operator=(const SingletonBase&) = delete;

  // Deletes every registered singleton, first created first. A call made while one runs (from a
  // singleton's destructor) does nothing.
  static void DeleteAll();

  // The hook of the process shut-down: DeleteAll unless one is running.
  static void OnProcessShutdown();

  // Number of live singletons.
  static int InstanceCount();

  // True once the exit-time deletion has run; no singleton may be created after it.
  static bool IsClosed();

  const char* GetName() const { return name_; }

protected:
  // Reports a late Instance call (after the exit-time deletion).
  static void ReportLateCall(const char* className);

private:
  const char* name_;
};

template <class T>
class Singleton : public SingletonBase {
public:
  // The one instance, created on the first call. Callers never delete it.
  static T* Instance() {
    T* instance = instance_.load(std::memory_order_acquire);
    if (instance != nullptr)
      return instance;
    PWaitAndSignal lock(Mutex());
    instance = instance_.load(std::memory_order_relaxed);
    if (instance == nullptr) {
      if (SingletonBase::IsClosed()) {
        ReportLateCall(typeid(T).name());
        return nullptr;
      }
      // Published only once the constructor has returned; a throwing constructor leaves it null.
      instance = new T;
      registered_ = instance;
      instance_.store(instance, std::memory_order_release);
    }
    return instance;
  }

  // The lock that guards creation and deletion of T's instance. It is never destroyed, so it
  // stays usable while the singletons are deleted at exit.
  static PCriticalSection& Mutex() {
    static PCriticalSection* mutex = new PCriticalSection;
    return *mutex;
  }

protected:
  explicit Singleton(const char* name) : SingletonBase(name) {
    // The base part is undone by its destructor when this throws.
    if (instance_.load(std::memory_order_acquire) != nullptr)
      throw std::runtime_error("Duplicate instances");
  }

  ~Singleton() override {
    PWaitAndSignal lock(Mutex());
    // Only the instance that Instance() made clears the pointer; a T built by hand does not.
    if (registered_ == static_cast<SingletonBase*>(this)) {
      registered_ = nullptr;
      instance_.store(nullptr, std::memory_order_release);
    }
  }

private:
  static std::atomic<T*> instance_;
  static SingletonBase* registered_;  // guarded by Mutex()
};

template <class T>
std::atomic<T*> Singleton<T>::instance_{nullptr};
template <class T>
SingletonBase* Singleton<T>::registered_ = nullptr;
