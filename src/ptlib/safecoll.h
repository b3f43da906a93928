// Safe objects: reference-counted objects with a read/write lock, the safe pointers that hold
// them and the safe collections.
//
// Lifetime rules:
//  - An object deletes itself when its reference count falls to 0, but only once it has been
//    handed to the count: its creator sets safeAutoDelete, or a collection that deletes its
//    objects sets it when the object is removed. Otherwise its owner deletes it, after every safe
//    pointer and collection has let go of it.
//  - A safe pointer holds an object and a mode: a reference, plus a read or write lock of the
//    object in the read-only and read-write modes.
//  - A collection holds one reference per member and deletes nothing itself: removing a member
//    (when the collection deletes its objects) sets the member's safeAutoDelete and drops the
//    collection's reference; whoever still holds the member keeps using it and the last one to
//    let go deletes it.
#pragma once

#include "ptlib/contain.h"
#include "ptlib/mutex.h"
#include "ptlib/object.h"
#include "ptlib/ptime.h"

enum PSafetyMode {
  PSafeReference,  // reference only
  PSafeReadOnly,   // reference and read lock
  PSafeReadWrite   // reference and write lock
};

class PSafeObject : public PObject {
  PCLASSINFO(PSafeObject, PObject);

public:
  // With an indirect-lock object, this object uses that object's read/write lock.
  explicit PSafeObject(PSafeObject* indirectLock = nullptr);
  // A copy starts afresh: count 0, both flags clear, and always a lock of its own.
  PSafeObject(const PSafeObject& other);
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): count, flags and lock stay
  PSafeObject& operator=(const PSafeObject&) { return *this; }

  // Adds a reference; false when the object is being removed.
  BOOL SafeReference();
  // Drops a reference; deletes the object when the count reaches 0 and safeAutoDelete is set
  // (and it is not being removed). Nothing of the object may be touched after that.
  void SafeDereference();

  // Wait for the read or write lock; false (at once) when the object is being removed.
  BOOL LockReadOnly() const;
  void UnlockReadOnly() const;
  BOOL LockReadWrite();
  void UnlockReadWrite();

  // Marks the object as being removed: references and locks are refused from now on, and the
  // count no longer deletes it.
  void SafeRemove();
  BOOL IsSafelyBeingRemoved() const;
  unsigned GetSafeReferenceCount() const;

  // Hands the object over to the reference count, under the safety mutex: for an object other
  // threads may already reference and dereference.
  void SetSafeAutoDelete();

  // Set by whoever hands the object over to the reference count; never cleared.
  BOOL safeAutoDelete;

private:
  friend class PSafeCollection;  // sets safeAutoDelete under the safety mutex on removal

  mutable PCriticalSection safetyMutex;
  unsigned safeReferenceCount;
  BOOL safelyBeingRemoved;
  mutable PReadWriteMutex safeInUseMutex;
  PReadWriteMutex* safeInUse;
};

// Takes the read lock of an object for the lifetime of the guard (when it is granted).
class PSafeLockReadOnly {
public:
  explicit PSafeLockReadOnly(const PSafeObject& object);
  ~PSafeLockReadOnly();
  PSafeLockReadOnly(const PSafeLockReadOnly&) = delete;
  PSafeLockReadOnly& operator=(const PSafeLockReadOnly&) = delete;
  BOOL Lock();
  void Unlock();
  BOOL IsLocked() const { return locked_; }
  bool operator!() const { return !locked_; }

private:
  PSafeObject& object_;
  BOOL locked_;
};

class PSafeLockReadWrite {
public:
  explicit PSafeLockReadWrite(const PSafeObject& object);
  ~PSafeLockReadWrite();
  PSafeLockReadWrite(const PSafeLockReadWrite&) = delete;
  PSafeLockReadWrite& operator=(const PSafeLockReadWrite&) = delete;
  BOOL Lock();
  void Unlock();
  BOOL IsLocked() const { return locked_; }
  bool operator!() const { return !locked_; }

private:
  PSafeObject& object_;
  BOOL locked_;
};

// ---------------------------------------------------------------------------------------------
// Safe pointers. One safe pointer is used by one thread at a time; threads share an object by each
// holding a safe pointer of its own.

class PSafePtrBase : public PObject {
  PCLASSINFO(PSafePtrBase, PObject);

protected:
  PSafePtrBase(PSafeObject* obj = nullptr, PSafetyMode mode = PSafeReference);
  PSafePtrBase(const PSafePtrBase& other);

public:
  ~PSafePtrBase() override;

  // Orders by the address of the objects.
  Comparison Compare(const PObject& obj) const override;

  // Moves to another mode while keeping the reference; false (and null) when the new lock is
  // refused.
  BOOL SetSafetyMode(PSafetyMode mode);
  PSafetyMode GetSafetyMode() const { return lockMode; }
  BOOL IsNULL() const { return currentObject == nullptr; }
  bool operator!() const { return currentObject == nullptr; }
  PSafeObject* GetObject() const { return currentObject; }

protected:
  void Assign(const PSafePtrBase& other);
  void Assign(PSafeObject* obj);

  enum EnterSafetyModeOption { WithReference, AlreadyReferenced };
  BOOL EnterSafetyMode(EnterSafetyModeOption ref);
  enum ExitSafetyModeOption { WithDereference, NoDereference };
  void ExitSafetyMode(ExitSafetyModeOption ref);

  PSafeObject* currentObject;
  PSafetyMode lockMode;
};

template <class T>
class PSafePtr : public PSafePtrBase {
  PCLASSINFO(PSafePtr, PSafePtrBase);

public:
  PSafePtr(T* obj = nullptr, PSafetyMode mode = PSafeReference) : PSafePtrBase(obj, mode) {}
  PSafePtr(const PSafePtr& ptr) : PSafePtrBase(ptr) {}
  // From a safe pointer to a derived class: the same object and mode.
  template <class U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
  PSafePtr(const PSafePtr<U>& ptr)
      : PSafePtrBase(static_cast<T*>(static_cast<U*>(ptr)), ptr.GetSafetyMode()) {}

  PSafePtr& operator=(const PSafePtr& ptr) {
    Assign(ptr);
    return *this;
  }
  // The caller keeps obj alive during the call (another reference, or as its creator).
  PSafePtr& operator=(T* obj) {
    Assign(static_cast<PSafeObject*>(obj));
    return *this;
  }

  operator T*() const { return static_cast<T*>(currentObject); }
  T* GetObject() const { return static_cast<T*>(currentObject); }
  T& operator*() const {
    PAssertNULL(currentObject);
    return *static_cast<T*>(currentObject);
  }
  T* operator->() const {
    PAssertNULL(currentObject);
    return static_cast<T*>(currentObject);
  }
};

// A safe pointer to Derived with the same object and mode when the object is a Derived;
// otherwise null (the source keeps its reference either way).
template <class Base, class Derived>
PSafePtr<Derived> PSafePtrCast(const PSafePtr<Base>& ptr) {
  Base* obj = ptr;
  Derived* derived = dynamic_cast<Derived*>(obj);
  if (derived == nullptr)
    return PSafePtr<Derived>();
  return PSafePtr<Derived>(derived, ptr.GetSafetyMode());
}

// ---------------------------------------------------------------------------------------------
// Safe collections.

class PSafeCollection : public PObject {
  PCLASSINFO(PSafeCollection, PObject);

protected:
  // Takes ownership of the collection and tells it never to delete its members.
  explicit PSafeCollection(PCollection* collection);

public:
  ~PSafeCollection() override;
  PSafeCollection(const PSafeCollection&) = delete;
  PSafeCollection& operator=(const PSafeCollection&) = delete;

  virtual BOOL SafeRemove(PSafeObject* obj);
  virtual BOOL SafeRemoveAt(PINDEX idx);
  virtual BOOL RemoveAll(BOOL synchronous, const PTimeInterval& timeout);
  virtual BOOL RemoveAll(BOOL synchronous = FALSE);
  // Objects delete themselves when their count reaches 0: nothing is ever left to delete.
  virtual BOOL DeleteObjectsToBeRemoved();
  virtual PINDEX GetSize() const;
  BOOL IsEmpty() const { return GetSize() == 0; }

  void AllowDeleteObjects(BOOL yes = TRUE) { deleteObjects = yes; }
  void DisallowDeleteObjects() { deleteObjects = FALSE; }
  // The collection lock, for callers that need several operations to stay together.
  PReadWriteMutex& GetMutex() const { return collectionMutex; }

protected:
  // Hands a removed member over to its count (when this collection deletes its objects) and
  // drops the collection's reference.
  void SafeRemoveObject(PSafeObject* obj);

  // A safe pointer to the member that find() gives (or null): the reference is taken under the
  // collection's read lock, the member's own lock in the mode is waited for without it.
  template <class Base, typename Find>
  PSafePtr<Base> FindAndLock(Find find, PSafetyMode mode) const {
    PSafePtr<Base> ptr;
    {
      PReadWaitAndSignal lock(collectionMutex);
      ptr = find();
    }
    if (!ptr.IsNULL())
      ptr.SetSafetyMode(mode);
    return ptr;
  }

  PCollection* collection;
  mutable PReadWriteMutex collectionMutex;
  BOOL deleteObjects;
};

template <class Coll, class Base>
class PSafeColl : public PSafeCollection {
  PCLASSINFO(PSafeColl, PSafeCollection);

public:
  PSafeColl() : PSafeCollection(new Coll) {}
  PSafeColl(const PSafeColl& other) : PSafeCollection(new Coll) { CopyFrom(other); }
  PSafeColl& operator=(const PSafeColl& other) {
    if (this != &other)
      CopyFrom(other);
    return *this;
  }

  // Returns the index of the new entry, or P_MAX_INDEX when the object refused the reference.
  virtual PINDEX Append(Base* obj) {
    PWriteWaitAndSignal lock(collectionMutex);
    return TakeReference(obj, [&] { return Typed().Append(obj); });
  }
  virtual PINDEX Insert(const PObject& before, Base* obj) {
    PWriteWaitAndSignal lock(collectionMutex);
    return TakeReference(obj, [&] {
      const Base* b = dynamic_cast<const Base*>(&before);
      return b != nullptr ? Typed().Insert(*b, obj) : Typed().Append(obj);
    });
  }
  virtual PINDEX InsertAt(PINDEX idx, Base* obj) {
    PWriteWaitAndSignal lock(collectionMutex);
    return TakeReference(obj, [&] { return Typed().InsertAt(idx, obj); });
  }
  virtual BOOL Remove(Base* obj) { return SafeRemove(obj); }
  virtual BOOL RemoveAt(PINDEX idx) { return SafeRemoveAt(idx); }

  virtual PSafePtr<Base> GetAt(PINDEX idx, PSafetyMode mode = PSafeReadWrite) {
    return FindAndLock<Base>([&] { return Typed().GetAt(idx); }, mode);
  }
  virtual PSafePtr<Base> FindWithLock(const Base& value, PSafetyMode mode = PSafeReadWrite) {
    return FindAndLock<Base>([&] { return Typed().GetAt(Typed().GetValuesIndex(value)); }, mode);
  }
  virtual PSafePtr<Base> FindByObject(const Base* obj, PSafetyMode mode = PSafeReadWrite) {
    return FindAndLock<Base>(
        [&]() -> Base* {
          bool member = obj != nullptr && Typed().GetObjectsIndex(obj) != P_MAX_INDEX;
          return member ? const_cast<Base*>(obj) : nullptr;
        },
        mode);
  }

protected:
  Coll& Typed() const { return *static_cast<Coll*>(collection); }

  template <typename Insert>
  PINDEX TakeReference(Base* obj, Insert insert) {
    if (obj == nullptr || !obj->SafeReference())
      return P_MAX_INDEX;
    PINDEX idx = insert();
    if (idx == P_MAX_INDEX)
      obj->SafeDereference();
    return idx;
  }

  void CopyFrom(const PSafeColl& other) {
    PWriteWaitAndSignal lock(collectionMutex);
    RemoveAll();
    PReadWaitAndSignal otherLock(other.collectionMutex);
    for (PINDEX i = 0; i < other.Typed().GetSize(); ++i) {
      Base* obj = other.Typed().GetAt(i);
      TakeReference(obj, [&] { return Typed().Append(obj); });
    }
  }
};

template <class T>
class PSafeList : public PSafeColl<PList<T>, T> {
  typedef PSafeColl<PList<T>, T> BaseColl;
  PCLASSINFO(PSafeList, BaseColl);

public:
  PSafeList() = default;
  PSafeList(const PSafeList& other) : BaseColl() { AssignFrom(other); }
  PSafeList& operator=(const PSafeList& other) {
    if (this != &other)
      AssignFrom(other);
    return *this;
  }

  // Walks the list under its read lock, which the iterator holds for as long as it exists:
  // writers of the list on other threads wait meanwhile. Dereferencing gives a reference-only
  // safe pointer to the current object.
  class iterator {
  public:
    iterator() = default;  // the end
    explicit iterator(const PSafeList& list) : list_(&list) {
      list_->collectionMutex.StartRead();
      Move(0);
    }
    iterator(const iterator& other) : list_(other.list_) {
      if (list_ != nullptr)
        list_->collectionMutex.StartRead();
      index_ = other.index_;
      ptr_ = other.ptr_;
    }
    iterator& operator=(const iterator& other) {
      if (this != &other) {
        if (other.list_ != nullptr)
          other.list_->collectionMutex.StartRead();
        Release();
        list_ = other.list_;
        index_ = other.index_;
        ptr_ = other.ptr_;
      }
      return *this;
    }
    ~iterator() { Release(); }

    iterator& operator++() {
      if (list_ != nullptr && index_ != P_MAX_INDEX)
        Move(index_ + 1);
      return *this;
    }
    PSafePtr<T> operator*() const { return ptr_; }
    T* operator->() const { return ptr_.operator->(); }
    // Equal when at the same node (every iterator past the last node is the end).
    bool operator==(const iterator& other) const {
      if (index_ == P_MAX_INDEX || other.index_ == P_MAX_INDEX)
        return index_ == other.index_;
      return list_ == other.list_ && index_ == other.index_;
    }
    bool operator!=(const iterator& other) const { return !(*this == other); }

  private:
    void Move(PINDEX idx) {
      T* obj = list_->Typed().GetAt(idx);
      if (obj == nullptr) {
        index_ = P_MAX_INDEX;
        ptr_ = nullptr;
      } else {
        index_ = idx;
        ptr_ = obj;
      }
    }
    void Release() {
      if (list_ != nullptr) {
        list_->collectionMutex.EndRead();
        list_ = nullptr;
      }
    }

    const PSafeList* list_ = nullptr;
    PINDEX index_ = P_MAX_INDEX;
    PSafePtr<T> ptr_;
  };

  iterator begin() const { return iterator(*this); }
  iterator end() const { return iterator(); }

private:
  void AssignFrom(const PSafeList& other) {
    PWriteWaitAndSignal lock(this->collectionMutex);
    this->RemoveAll();
    for (iterator it = other.begin(); it != other.end(); ++it) {
      PSafePtr<T> ptr = *it;
      if (!ptr.IsNULL())
        this->Append(ptr);
    }
  }
};

// A first-in first-out queue of safe objects: Enqueue at the tail, Dequeue from the head, each
// under the collection's write lock. The queue holds one reference per element; Dequeue hands
// that element out with a reference of the returned pointer's own before the queue lets go.
template <class T>
class PSafeQueue : public PSafeColl<PList<T>, T> {
  typedef PSafeColl<PList<T>, T> BaseColl;
  PCLASSINFO(PSafeQueue, BaseColl);

public:
  PSafeQueue() = default;

  virtual void Enqueue(T* obj) { this->Append(obj); }

  // The head element in the mode asked for (its lock is waited for after the queue's is let
  // go); null when the queue is empty.
  virtual PSafePtr<T> Dequeue(PSafetyMode mode = PSafeReference) {
    PSafePtr<T> head;
    T* obj = nullptr;
    {
      PWriteWaitAndSignal lock(this->collectionMutex);
      if (this->Typed().GetSize() == 0)
        return head;
      obj = this->Typed().GetAt(0);
      head = PSafePtr<T>(obj, PSafeReference);
      this->Typed().RemoveAt(0);
    }
    this->SafeRemoveObject(obj);
    if (!head.IsNULL() && mode != PSafeReference && !head.SetSafetyMode(mode))
      head = nullptr;
    return head;
  }
};

template <class T>
class PSafeSortedList : public PSafeColl<PSortedList<T>, T> {
  typedef PSafeColl<PSortedList<T>, T> BaseColl;
  PCLASSINFO(PSafeSortedList, BaseColl);

public:
  PSafeSortedList() = default;
};

template <class Coll, class Key, class Base>
class PSafeDictionaryBase : public PSafeCollection {
  PCLASSINFO(PSafeDictionaryBase, PSafeCollection);

public:
  PSafeDictionaryBase() : PSafeCollection(new Coll) {}
  PSafeDictionaryBase(const PSafeDictionaryBase& other) : PSafeCollection(new Coll) {
    CopyFrom(other);
  }
  PSafeDictionaryBase& operator=(const PSafeDictionaryBase& other) {
    if (this != &other)
      CopyFrom(other);
    return *this;
  }

  // Replaces the key's entry; a null object just removes it. False when the object refused the
  // reference.
  virtual BOOL SetAt(const Key& key, Base* obj) {
    PWriteWaitAndSignal lock(collectionMutex);
    // The new reference comes first: storing the object that the key already holds must not let
    // the removal of the old entry delete it.
    bool referenced = obj != nullptr && obj->SafeReference();
    SafeRemoveObject(Typed().RemoveAt(key));
    if (obj == nullptr)
      return TRUE;
    if (!referenced)
      return FALSE;
    if (!Typed().SetAt(key, obj)) {
      obj->SafeDereference();
      return FALSE;
    }
    return TRUE;
  }
  virtual BOOL RemoveAt(const Key& key) {
    PWriteWaitAndSignal lock(collectionMutex);
    Base* obj = Typed().RemoveAt(key);
    if (obj == nullptr)
      return FALSE;
    SafeRemoveObject(obj);
    return TRUE;
  }
  virtual BOOL Contains(const Key& key) {
    PReadWaitAndSignal lock(collectionMutex);
    return Typed().Contains(key);
  }
  virtual PSafePtr<Base> GetAt(PINDEX idx, PSafetyMode mode = PSafeReadWrite) {
    return FindAndLock<Base>([&] { return Typed().GetObjectAtIndex(idx); }, mode);
  }
  // The key at the index; a default key when out of range.
  virtual Key GetKeyAt(PINDEX idx) {
    PReadWaitAndSignal lock(collectionMutex);
    if (idx < 0 || idx >= Typed().GetSize())
      return Key();
    return Typed().GetKeyAt(idx);
  }
  // Every key, in order, as one reading under the collection lock.
  std::vector<Key> GetKeys() const {
    PReadWaitAndSignal lock(collectionMutex);
    std::vector<Key> keys;
    for (const auto& kv : Typed())
      keys.push_back(kv.first);
    return keys;
  }
  virtual PSafePtr<Base> FindWithLock(const Key& key, PSafetyMode mode = PSafeReadWrite) {
    return FindAndLock<Base>([&] { return Typed().GetAt(key); }, mode);
  }

protected:
  Coll& Typed() const { return *static_cast<Coll*>(collection); }

  void CopyFrom(const PSafeDictionaryBase& other) {
    PWriteWaitAndSignal lock(collectionMutex);
    RemoveAll();
    PReadWaitAndSignal otherLock(other.collectionMutex);
    for (const auto& kv : other.Typed()) {
      if (kv.second->SafeReference())
        Typed().SetAt(kv.first, kv.second);
    }
  }
};

template <class Key, class T>
class PSafeDictionary : public PSafeDictionaryBase<PDictionary<Key, T>, Key, T> {
  typedef PSafeDictionaryBase<PDictionary<Key, T>, Key, T> BaseDict;
  PCLASSINFO(PSafeDictionary, BaseDict);

public:
  PSafeDictionary() = default;
};
