#include "ptlib/safecoll.h"

#include <memory>
#include <sstream>

#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

// ---------------------------------------------------------------------------------------------
// PSafeObject

PSafeObject::PSafeObject(PSafeObject* indirectLock)
    : safeAutoDelete(FALSE), safeReferenceCount(0), safelyBeingRemoved(FALSE),
      safeInUse(indirectLock != nullptr ? indirectLock->safeInUse : &safeInUseMutex) {
  PTRACE(10, "SafeColl\tCreated SafeObject " << static_cast<const void*>(this));
}

PSafeObject::PSafeObject(const PSafeObject&)
    : PObject(), safeAutoDelete(FALSE), safeReferenceCount(0), safelyBeingRemoved(FALSE),
      safeInUse(&safeInUseMutex) {
  PTRACE(10, "SafeColl\tCreated SafeObject " << static_cast<const void*>(this));
}

BOOL PSafeObject::SafeReference() {
  // The text is built only when it will be written.
  std::unique_ptr<std::ostringstream> str;
  if (PTrace::CanTrace(10))
    str = std::make_unique<std::ostringstream>();

  {
    PWaitAndSignal mutex(safetyMutex);
    if (safelyBeingRemoved)
      return FALSE;
    ++safeReferenceCount;
    if (str)
      *str << "SafeColl\tIncrement reference count to " << safeReferenceCount << " for "
           << GetClass() << ' ' << static_cast<const void*>(this);
  }

  if (str)
    PTRACE(10, str->str());
  return TRUE;
}

void PSafeObject::SafeDereference() {
  std::unique_ptr<std::ostringstream> str;
  if (PTrace::CanTrace(10))
    str = std::make_unique<std::ostringstream>();

  bool doDelete = false;
  {
    PWaitAndSignal mutex(safetyMutex);
    if (!PAssert2(safeReferenceCount > 0, Class(), PLogicError))
      return;
    --safeReferenceCount;
    doDelete = safeAutoDelete && safeReferenceCount == 0 && !safelyBeingRemoved;
    if (doDelete)
      SafeRemove();  // the safety mutex is re-entrant
    // The class name (a virtual call) only when tracing: the count also drops while a
    // derived object is still being built or already being torn down.
    if (str)
      *str << "SafeColl\tDecrement reference count to " << safeReferenceCount << " for "
           << GetClass() << ' ' << static_cast<const void*>(this);
  }

  if (str)
    PTRACE(10, str->str());

  if (doDelete) {
    // Ours alone now: nobody else can reference an object that is being removed.
    PTRACE(6, "SafeColl\tReference count is 0. Deleting automatically the object "
                  << GetClass() << ' ' << static_cast<const void*>(this));
    delete this;
  }
}

BOOL PSafeObject::LockReadOnly() const {
  {
    PWaitAndSignal mutex(safetyMutex);
    if (safelyBeingRemoved)
      return FALSE;
  }
  safeInUse->StartRead();
  return TRUE;
}

void PSafeObject::UnlockReadOnly() const {
  safeInUse->EndRead();
}

BOOL PSafeObject::LockReadWrite() {
  {
    PWaitAndSignal mutex(safetyMutex);
    if (safelyBeingRemoved)
      return FALSE;
  }
  safeInUse->StartWrite();
  return TRUE;
}

void PSafeObject::UnlockReadWrite() {
  safeInUse->EndWrite();
}

void PSafeObject::SetSafeAutoDelete() {
  PWaitAndSignal mutex(safetyMutex);
  safeAutoDelete = TRUE;
}

void PSafeObject::SafeRemove() {
  PWaitAndSignal mutex(safetyMutex);
  safelyBeingRemoved = TRUE;
}

BOOL PSafeObject::IsSafelyBeingRemoved() const {
  PWaitAndSignal mutex(safetyMutex);
  return safelyBeingRemoved;
}

unsigned PSafeObject::GetSafeReferenceCount() const {
  PWaitAndSignal mutex(safetyMutex);
  return safeReferenceCount;
}

// ---------------------------------------------------------------------------------------------
// Scope locks

PSafeLockReadOnly::PSafeLockReadOnly(const PSafeObject& object)
    : object_(const_cast<PSafeObject&>(object)), locked_(object_.LockReadOnly()) {}

PSafeLockReadOnly::~PSafeLockReadOnly() {
  if (locked_)
    object_.UnlockReadOnly();
}

BOOL PSafeLockReadOnly::Lock() {
  if (!locked_)
    locked_ = object_.LockReadOnly();
  return locked_;
}

void PSafeLockReadOnly::Unlock() {
  if (locked_) {
    object_.UnlockReadOnly();
    locked_ = FALSE;
  }
}

PSafeLockReadWrite::PSafeLockReadWrite(const PSafeObject& object)
    : object_(const_cast<PSafeObject&>(object)), locked_(object_.LockReadWrite()) {}

PSafeLockReadWrite::~PSafeLockReadWrite() {
  if (locked_)
    object_.UnlockReadWrite();
}

BOOL PSafeLockReadWrite::Lock() {
  if (!locked_)
    locked_ = object_.LockReadWrite();
  return locked_;
}

void PSafeLockReadWrite::Unlock() {
  if (locked_) {
    object_.UnlockReadWrite();
    locked_ = FALSE;
  }
}

// ---------------------------------------------------------------------------------------------
// PSafePtrBase

PSafePtrBase::PSafePtrBase(PSafeObject* obj, PSafetyMode mode)
    : currentObject(obj), lockMode(mode) {
  EnterSafetyMode(WithReference);
}

PSafePtrBase::PSafePtrBase(const PSafePtrBase& other)
    : PObject(), currentObject(other.currentObject), lockMode(other.lockMode) {
  EnterSafetyMode(WithReference);
}

PSafePtrBase::~PSafePtrBase() {
  ExitSafetyMode(WithDereference);
}

PObject::Comparison PSafePtrBase::Compare(const PObject& obj) const {
  const PSafePtrBase* other = dynamic_cast<const PSafePtrBase*>(&obj);
  if (other == nullptr)
    return LessThan;  // anything that is not a safe pointer counts as greater
  const PSafeObject* otherObject = other->currentObject;
  if (currentObject == otherObject)
    return EqualTo;
  return std::less<const PSafeObject*>()(currentObject, otherObject) ? LessThan : GreaterThan;
}

void PSafePtrBase::Assign(const PSafePtrBase& other) {
  if (this == &other)
    return;
  ExitSafetyMode(WithDereference);
  currentObject = other.currentObject;
  lockMode = other.lockMode;
  EnterSafetyMode(WithReference);
}

void PSafePtrBase::Assign(PSafeObject* obj) {
  ExitSafetyMode(WithDereference);
  currentObject = obj;
  if (obj == nullptr)
    return;
  lockMode = PSafeReference;
  if (!EnterSafetyMode(WithReference))
    currentObject = nullptr;
}

BOOL PSafePtrBase::SetSafetyMode(PSafetyMode mode) {
  if (lockMode == mode)
    return TRUE;
  ExitSafetyMode(NoDereference);
  lockMode = mode;
  return EnterSafetyMode(AlreadyReferenced);
}

BOOL PSafePtrBase::EnterSafetyMode(EnterSafetyModeOption ref) {
  if (currentObject == nullptr)
    return FALSE;

  if (ref == WithReference && !currentObject->SafeReference()) {
    currentObject = nullptr;
    return FALSE;
  }

  BOOL locked = TRUE;
  switch (lockMode) {
    case PSafeReference: break;
    case PSafeReadOnly: locked = currentObject->LockReadOnly(); break;
    case PSafeReadWrite: locked = currentObject->LockReadWrite(); break;
  }
  if (locked)
    return TRUE;

  PSafeObject* obj = currentObject;
  currentObject = nullptr;
  obj->SafeDereference();
  return FALSE;
}

void PSafePtrBase::ExitSafetyMode(ExitSafetyModeOption ref) {
  if (currentObject == nullptr)
    return;

  switch (lockMode) {
    case PSafeReference: break;
    case PSafeReadOnly: currentObject->UnlockReadOnly(); break;
    case PSafeReadWrite: currentObject->UnlockReadWrite(); break;
  }

  // The lock always goes before the reference, which may delete the object.
  if (ref == WithDereference)
    currentObject->SafeDereference();
}

// ---------------------------------------------------------------------------------------------
// PSafeCollection

PSafeCollection::PSafeCollection(PCollection* coll) : collection(coll), deleteObjects(TRUE) {
  collection->DisallowDeleteObjects();
}

PSafeCollection::~PSafeCollection() {
  RemoveAll();
  delete collection;
}

BOOL PSafeCollection::SafeRemove(PSafeObject* obj) {
  if (obj == nullptr)
    return FALSE;
  {
    PWriteWaitAndSignal lock(collectionMutex);
    PINDEX idx = collection->GetObjectsIndexOf(obj);
    if (idx == P_MAX_INDEX)
      return FALSE;
    collection->RemoveObjectAt(idx);
  }
  SafeRemoveObject(obj);
  return TRUE;
}

BOOL PSafeCollection::SafeRemoveAt(PINDEX idx) {
  PSafeObject* obj;
  {
    PWriteWaitAndSignal lock(collectionMutex);
    obj = dynamic_cast<PSafeObject*>(collection->RemoveObjectAt(idx));
    if (obj == nullptr) {
      PAssertAlways(PNullPointerReference);
      return FALSE;
    }
  }
  SafeRemoveObject(obj);
  return TRUE;
}

BOOL PSafeCollection::RemoveAll(BOOL synchronous, const PTimeInterval& timeout) {
  {
    PWriteWaitAndSignal lock(collectionMutex);
    while (collection->GetSize() > 0) {
      PSafeObject* obj = dynamic_cast<PSafeObject*>(collection->RemoveObjectAt(0));
      if (obj == nullptr) {
        PAssertAlways(PNullPointerReference);
        break;
      }
      SafeRemoveObject(obj);
    }
  }

  if (!synchronous)
    return TRUE;

  PInt64 start = PClock::TickMilliseconds();
  for (;;) {
    if (DeleteObjectsToBeRemoved())
      return TRUE;
    PThread::Sleep(100);
    if (PClock::TickMilliseconds() - start > timeout.GetMilliSeconds()) {
      PTRACE(3, "SafeColl\tRemoveAll() Cannot remove all objects: Timeout expired ("
                    << timeout.GetMilliSeconds() << " ms).");
      return FALSE;
    }
  }
}

BOOL PSafeCollection::RemoveAll(BOOL synchronous) {
  return RemoveAll(synchronous, PMaxTimeInterval);
}

BOOL PSafeCollection::DeleteObjectsToBeRemoved() {
  return TRUE;
}

PINDEX PSafeCollection::GetSize() const {
  PReadWaitAndSignal lock(collectionMutex);
  return collection->GetSize();
}

void PSafeCollection::SafeRemoveObject(PSafeObject* obj) {
  if (obj == nullptr)
    return;
  if (deleteObjects) {
    PWaitAndSignal mutex(obj->safetyMutex);
    obj->safeAutoDelete = TRUE;
  }
  obj->SafeDereference();
}
