// Factories: workers registered under a key create objects of an abstract class.
//
//   static PFactory<Codec>::Worker<G711Codec> g711Worker("G.711");        // new object per request
//   static PFactory<Startup>::Worker<Loader> loader("Loader", true);      // one shared object
//   Codec* c = PFactory<Codec>::CreateInstance("G.711");
//
// The first worker registered under a key wins; later ones are refused. A worker unregisters
// itself when it is destroyed. The factory remembers the order of registration, for users whose
// choices follow it (what a codec list offers first). A singleton worker creates its object on
// first request and never deletes it.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "ptlib/object.h"
#include "ptlib/pstring.h"

template <class Abstract, typename Key = PString>
class PFactory {
public:
  typedef Key KeyType;
  typedef std::vector<Key> KeyList_T;

  class WorkerBase {
  protected:
    explicit WorkerBase(bool singleton = false) : isSingleton_(singleton) {}

  public:
    virtual ~WorkerBase() = default;
    WorkerBase(const WorkerBase&) = delete;
    WorkerBase& operator=(const WorkerBase&) = delete;

    bool IsSingleton() const { return isSingleton_; }
    Abstract* CreateInstance(const Key& key) {
      if (!isSingleton_)
        return Create(key);
      std::lock_guard<std::mutex> lock(singletonMutex_);
      if (singletonInstance_ == nullptr)
        singletonInstance_ = Create(key);
      return singletonInstance_;
    }

  protected:
    virtual Abstract* Create(const Key& key) const = 0;

  private:
    bool isSingleton_;
    std::mutex singletonMutex_;
    Abstract* singletonInstance_ = nullptr;
  };

  template <class Concrete>
  class Worker : public WorkerBase {
  public:
    explicit Worker(const Key& key, bool singleton = false) : WorkerBase(singleton), key_(key) {
      registered_ = PFactory::Register(key_, this);
    }
    ~Worker() override {
      if (registered_)
        PFactory::Unregister(this);
    }
    BOOL IsRegistered() const { return registered_; }

  protected:
    Abstract* Create(const Key&) const override { return new Concrete; }

  private:
    Key key_;
    bool registered_;
  };

  // False when the key already has a worker (the first one stays).
  static bool Register(const Key& key, WorkerBase* worker) {
    if (worker == nullptr)
      return false;
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (!r.workers.emplace(key, worker).second)
      return false;
    r.order.push_back(key);
    return true;
  }
  static void Unregister(const Key& key) {
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (r.workers.erase(key) > 0)
      r.ForgetOrder(key);
  }
  static void Unregister(WorkerBase* worker) {
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    for (auto it = r.workers.begin(); it != r.workers.end();) {
      if (it->second == worker) {
        r.ForgetOrder(it->first);
        it = r.workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  static void UnregisterAll() {
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.workers.clear();
    r.order.clear();
  }
  static bool IsRegistered(const Key& key) {
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    return r.workers.find(key) != r.workers.end();
  }
  static bool IsSingleton(const Key& key) {
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    auto it = r.workers.find(key);
    return it != r.workers.end() && it->second->IsSingleton();
  }
  // NULL when no worker has the key.
  static Abstract* CreateInstance(const Key& key) {
    // The worker cannot be unregistered (and destroyed) while it creates.
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    auto it = r.workers.find(key);
    if (it == r.workers.end())
      return nullptr;
    return it->second->CreateInstance(key);
  }
  // The keys in ascending order.
  static KeyList_T GetKeyList() {
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    KeyList_T keys;
    for (const auto& kv : r.workers)
      keys.push_back(kv.first);
    return keys;
  }
  // The keys in the order in which their workers were registered.
  static KeyList_T GetKeyListInRegistrationOrder() {
    Registry& r = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    return r.order;
  }

private:
  struct Registry {
    std::recursive_mutex mutex;
    std::map<Key, WorkerBase*> workers;
    std::vector<Key> order;  // the keys of `workers`, oldest registration first
    void ForgetOrder(const Key& key) {
      for (auto it = order.begin(); it != order.end(); ++it)
        if (!(*it < key) && !(key < *it)) {
          order.erase(it);
          return;
        }
    }
  };
  // Built on first use, so that static workers of any translation unit find it.
  static Registry& GetRegistry() {
    static Registry registry;
    return registry;
  }
};
