// Containers: byte and scalar arrays, and pointer collections that may own their objects.
#pragma once

#include <map>
#include <type_traits>
#include <vector>

#include "ptlib/object.h"

// ---------------------------------------------------------------------------------------------
// Arrays of plain values.

template <typename T>
class PScalarArray : public PObject {
  PCLASSINFO(PScalarArray, PObject);

public:
  PScalarArray() = default;
  explicit PScalarArray(PINDEX size) : data_(size > 0 ? size_t(size) : 0) {}
  PScalarArray(const T* buffer, PINDEX length) {
    if (buffer != nullptr && length > 0)
      data_.assign(buffer, buffer + length);
  }
  PScalarArray(std::initializer_list<T> list) : data_(list) {}

  PINDEX GetSize() const { return PINDEX(data_.size()); }
  BOOL IsEmpty() const { return data_.empty(); }
  BOOL SetSize(PINDEX size) {
    data_.resize(size > 0 ? size_t(size) : 0);
    return TRUE;
  }
  BOOL SetMinSize(PINDEX size) {
    if (size > 0 && size_t(size) > data_.size())
      data_.resize(size_t(size));
    return TRUE;
  }
  void RemoveAll() { data_.clear(); }
  // Pointer to the data after making it at least minSize long.
  T* GetPointer(PINDEX minSize = 1) {
    SetMinSize(minSize);
    return data_.empty() ? nullptr : data_.data();
  }
  const T* GetPointer() const { return data_.empty() ? nullptr : data_.data(); }
  operator const T*() const { return GetPointer(); }
  // Out-of-range reads give 0; writes extend.
  T operator[](PINDEX index) const {
    return (index >= 0 && size_t(index) < data_.size()) ? data_[size_t(index)] : T();
  }
  T& operator[](PINDEX index) {
    if (index < 0) {
      PAssertAlways(PInvalidArrayIndex);
      index = 0;
    }
    SetMinSize(index + 1);
    return data_[size_t(index)];
  }
  T GetAt(PINDEX index) const { return (*this)[index]; }
  BOOL SetAt(PINDEX index, T value) {
    if (index < 0)
      return FALSE;
    (*this)[index] = value;
    return TRUE;
  }
  BOOL Concatenate(const PScalarArray& other) {
    data_.insert(data_.end(), other.data_.begin(), other.data_.end());
    return TRUE;
  }
  PINDEX GetValuesIndex(T value) const {
    for (size_t i = 0; i < data_.size(); ++i)
      if (data_[i] == value)
        return PINDEX(i);
    return P_MAX_INDEX;
  }

  Comparison Compare(const PObject& obj) const override {
    const PScalarArray* other = dynamic_cast<const PScalarArray*>(&obj);
    if (other == nullptr)
      return GreaterThan;
    size_t n = data_.size() < other->data_.size() ? data_.size() : other->data_.size();
    for (size_t i = 0; i < n; ++i) {
      if (data_[i] < other->data_[i])
        return LessThan;
      if (other->data_[i] < data_[i])
        return GreaterThan;
    }
    if (data_.size() == other->data_.size())
      return EqualTo;
    return data_.size() < other->data_.size() ? LessThan : GreaterThan;
  }
  PObject* Clone() const override { return new PScalarArray(*this); }
  bool operator==(const PScalarArray& o) const { return data_ == o.data_; }
  bool operator!=(const PScalarArray& o) const { return data_ != o.data_; }

  typename std::vector<T>::iterator begin() { return data_.begin(); }
  typename std::vector<T>::iterator end() { return data_.end(); }
  typename std::vector<T>::const_iterator begin() const { return data_.begin(); }
  typename std::vector<T>::const_iterator end() const { return data_.end(); }
  std::vector<T>& GetVector() { return data_; }
  const std::vector<T>& GetVector() const { return data_; }

protected:
  std::vector<T> data_;
};

class PBYTEArray : public PScalarArray<BYTE> {
  PCLASSINFO(PBYTEArray, PScalarArray<BYTE>);

public:
  using PScalarArray<BYTE>::PScalarArray;
  PBYTEArray() = default;
  PBYTEArray(const PScalarArray<BYTE>& a) : PScalarArray<BYTE>(a) {}
  PObject* Clone() const override { return new PBYTEArray(*this); }
  void PrintOn(std::ostream& strm) const override;  // hex bytes separated by blanks
};

typedef PScalarArray<short> PShortArray;
typedef PScalarArray<int> PIntArray;
typedef PScalarArray<unsigned> PUnsignedArray;
typedef PScalarArray<WORD> PWORDArray;
typedef PScalarArray<DWORD> PDWORDArray;

// ---------------------------------------------------------------------------------------------
// Collections of object pointers. By default a collection owns its objects and deletes them
// when they are removed (RemoveAt then returns NULL) or when it is destroyed;
// DisallowDeleteObjects makes it hold them only.

class PCollection : public PObject {
  PCLASSINFO(PCollection, PObject);

public:
  virtual PINDEX GetSize() const = 0;
  BOOL IsEmpty() const { return GetSize() == 0; }
  void AllowDeleteObjects(BOOL yes = TRUE) { deleteObjects_ = yes != FALSE; }
  void DisallowDeleteObjects() { deleteObjects_ = false; }
  BOOL GetDeleteObjects() const { return deleteObjects_; }

  // Untyped access used by the safe collections. RemoveObjectAt never deletes.
  virtual PObject* GetObjectAt(PINDEX index) const = 0;
  virtual PObject* RemoveObjectAt(PINDEX index) = 0;
  virtual PINDEX GetObjectsIndexOf(const PObject* obj) const = 0;

protected:
  bool deleteObjects_ = true;
};

namespace ptlib_detail {
// Element moves by hand: the library's erase/insert trip a false overflow warning of GCC 12.
template <typename V>
void EraseAt(V& v, size_t index) {
  for (size_t i = index; i + 1 < v.size(); ++i)
    v[i] = v[i + 1];
  v.pop_back();
}
template <typename V, typename E>
void InsertAt(V& v, size_t index, const E& e) {
  v.push_back(e);
  for (size_t i = v.size() - 1; i > index; --i)
    v[i] = v[i - 1];
  v[index] = e;
}

template <typename T>
PObject* AsPObject(T* p) {
  if constexpr (std::is_base_of_v<PObject, T>)
    return p;
  else
    return nullptr;
}

// Iterator over a sequence of pointers that yields references to the objects.
template <typename It, typename T>
class DerefIterator {
public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;
  DerefIterator() = default;
  explicit DerefIterator(It it) : it_(it) {}
  T& operator*() const { return **it_; }
  T* operator->() const { return *it_; }
  DerefIterator& operator++() {
    ++it_;
    return *this;
  }
  DerefIterator operator++(int) {
    DerefIterator t(*this);
    ++it_;
    return t;
  }
  DerefIterator& operator--() {
    --it_;
    return *this;
  }
  DerefIterator operator--(int) {
    DerefIterator t(*this);
    --it_;
    return t;
  }
  bool operator==(const DerefIterator& o) const { return it_ == o.it_; }
  bool operator!=(const DerefIterator& o) const { return it_ != o.it_; }
  It base() const { return it_; }

private:
  It it_{};
};

template <typename T>
PObject::Comparison CompareValues(const T& a, const T& b) {
  if constexpr (std::is_base_of_v<PObject, T>) {
    return a.Compare(b);
  } else {
    if (a < b)
      return PObject::LessThan;
    if (b < a)
      return PObject::GreaterThan;
    return PObject::EqualTo;
  }
}
}  // namespace ptlib_detail

// What PList and PSortedList have in common: the objects in an order, reached by index or by
// identity, and taken out (deleted when the collection owns them) one by one or all at once.
template <typename T>
class PObjectSequence : public PCollection {
  PCLASSINFO(PObjectSequence, PCollection);

public:
  typedef ptlib_detail::DerefIterator<typename std::vector<T*>::iterator, T> iterator;
  typedef ptlib_detail::DerefIterator<typename std::vector<T*>::const_iterator, const T>
      const_iterator;

  PObjectSequence() = default;
  PObjectSequence(const PObjectSequence&) = delete;  // ownership of the objects cannot be shared
  PObjectSequence& operator=(const PObjectSequence&) = delete;
  ~PObjectSequence() override { RemoveAll(); }

  PINDEX GetSize() const override { return PINDEX(items_.size()); }

  // Removes the object by identity (deleting it when the collection owns its objects).
  BOOL Remove(const T* obj) {
    PINDEX i = GetObjectsIndex(obj);
    if (i == P_MAX_INDEX)
      return FALSE;
    RemoveAt(i);
    return TRUE;
  }
  // Takes the entry out; returns it, or NULL when the collection deleted it or the index is
  // invalid.
  T* RemoveAt(PINDEX index) {
    if (index < 0 || size_t(index) >= items_.size())
      return nullptr;
    T* obj = items_[size_t(index)];
    ptlib_detail::EraseAt(items_, size_t(index));
    if (deleteObjects_) {
      delete obj;
      return nullptr;
    }
    return obj;
  }
  void RemoveAll() {
    std::vector<T*> items;
    items.swap(items_);
    if (deleteObjects_)
      for (T* obj : items)
        delete obj;
  }
  T* GetAt(PINDEX index) const {
    return (index >= 0 && size_t(index) < items_.size()) ? items_[size_t(index)] : nullptr;
  }
  T& operator[](PINDEX index) const {
    T* obj = GetAt(index);
    PAssert(obj != nullptr, PInvalidArrayIndex);
    return *obj;
  }
  PINDEX GetObjectsIndex(const T* obj) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == obj)
        return PINDEX(i);
    return P_MAX_INDEX;
  }

  PObject* GetObjectAt(PINDEX index) const override {
    return ptlib_detail::AsPObject(GetAt(index));
  }
  PObject* RemoveObjectAt(PINDEX index) override {
    if (index < 0 || size_t(index) >= items_.size())
      return nullptr;
    T* obj = items_[size_t(index)];
    ptlib_detail::EraseAt(items_, size_t(index));
    return ptlib_detail::AsPObject(obj);
  }
  PINDEX GetObjectsIndexOf(const PObject* obj) const override {
    for (size_t i = 0; i < items_.size(); ++i)
      if (ptlib_detail::AsPObject(items_[i]) == obj)
        return PINDEX(i);
    return P_MAX_INDEX;
  }

  iterator begin() { return iterator(items_.begin()); }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

protected:
  std::vector<T*> items_;
};

// A sequence of objects, by position.
template <typename T>
class PList : public PObjectSequence<T> {
  PCLASSINFO(PList, PObjectSequence<T>);

public:
  using PObjectSequence<T>::GetSize;
  using PObjectSequence<T>::RemoveAt;

  PINDEX Append(T* obj) {
    if (obj == nullptr)
      return P_MAX_INDEX;
    items_.push_back(obj);
    return PINDEX(items_.size()) - 1;
  }
  // Inserts before the first entry equal to `before` (by value); at the end when none is.
  PINDEX Insert(const T& before, T* obj) {
    PINDEX i = GetValuesIndex(before);
    return InsertAt(i == P_MAX_INDEX ? GetSize() : i, obj);
  }
  PINDEX InsertAt(PINDEX index, T* obj) {
    if (obj == nullptr)
      return P_MAX_INDEX;
    if (index < 0)
      index = 0;
    if (size_t(index) >= items_.size()) {
      items_.push_back(obj);
      return PINDEX(items_.size()) - 1;
    }
    ptlib_detail::InsertAt(items_, size_t(index), obj);
    return index;
  }
  T* RemoveHead() { return RemoveAt(0); }
  T* RemoveTail() { return RemoveAt(GetSize() - 1); }
  BOOL SetAt(PINDEX index, T* obj) {
    if (index < 0 || size_t(index) >= items_.size() || obj == nullptr)
      return FALSE;
    T* old = items_[size_t(index)];
    items_[size_t(index)] = obj;
    if (deleteObjects_ && old != obj)
      delete old;
    return TRUE;
  }
  T& front() const { return *items_.front(); }
  T& back() const { return *items_.back(); }
  PINDEX GetValuesIndex(const T& value) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (ptlib_detail::CompareValues(*items_[i], value) == PObject::EqualTo)
        return PINDEX(i);
    return P_MAX_INDEX;
  }

protected:
  using PObjectSequence<T>::items_;
  using PObjectSequence<T>::deleteObjects_;
};

// A list kept in ascending order of the objects' Compare; equal objects keep insertion order.
template <typename T>
class PSortedList : public PObjectSequence<T> {
  PCLASSINFO(PSortedList, PObjectSequence<T>);

public:
  // Returns the index at which the object went in.
  PINDEX Append(T* obj) {
    if (obj == nullptr)
      return P_MAX_INDEX;
    // after every entry that is not greater: equal objects keep their insertion order
    size_t lo = 0, hi = items_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (ptlib_detail::CompareValues(*obj, *items_[mid]) == PObject::LessThan)
        hi = mid;
      else
        lo = mid + 1;
    }
    ptlib_detail::InsertAt(items_, lo, obj);
    return PINDEX(lo);
  }
  PINDEX Insert(const T&, T* obj) { return Append(obj); }
  PINDEX InsertAt(PINDEX, T* obj) { return Append(obj); }
  // Index of the first object equal to value.
  PINDEX GetValuesIndex(const T& value) const {
    size_t lo = 0, hi = items_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (ptlib_detail::CompareValues(*items_[mid], value) == PObject::LessThan)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < items_.size() && ptlib_detail::CompareValues(*items_[lo], value) == PObject::EqualTo)
      return PINDEX(lo);
    return P_MAX_INDEX;
  }

protected:
  using PObjectSequence<T>::items_;
};

// Key to object map, ordered by key (the key type needs operator<).
template <typename K, typename T>
class PDictionary : public PCollection {
  PCLASSINFO(PDictionary, PCollection);

public:
  PDictionary() = default;
  PDictionary(const PDictionary&) = delete;
  PDictionary& operator=(const PDictionary&) = delete;
  ~PDictionary() override { RemoveAll(); }

  PINDEX GetSize() const override { return PINDEX(map_.size()); }

  // Stores obj under key, replacing (and, when owning, deleting) the previous object.
  // A NULL obj removes the key.
  BOOL SetAt(const K& key, T* obj) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      T* old = it->second;
      if (obj == nullptr)
        map_.erase(it);
      else
        it->second = obj;
      if (deleteObjects_ && old != obj)
        delete old;
      return TRUE;
    }
    if (obj != nullptr)
      map_.emplace(key, obj);
    return TRUE;
  }
  T* GetAt(const K& key) const {
    auto it = map_.find(key);
    return it != map_.end() ? it->second : nullptr;
  }
  T& operator[](const K& key) const {
    T* obj = GetAt(key);
    PAssert(obj != nullptr, PInvalidArrayIndex);
    return *obj;
  }
  BOOL Contains(const K& key) const { return map_.find(key) != map_.end(); }
  // Takes the entry out; returns it, or NULL when deleted or absent.
  T* RemoveAt(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end())
      return nullptr;
    T* obj = it->second;
    map_.erase(it);
    if (deleteObjects_) {
      delete obj;
      return nullptr;
    }
    return obj;
  }
  void RemoveAll() {
    std::map<K, T*> map;
    map.swap(map_);
    if (deleteObjects_)
      for (auto& kv : map)
        delete kv.second;
  }
  const K& GetKeyAt(PINDEX index) const {
    static const K none{};
    if (index < 0 || size_t(index) >= map_.size()) {
      PAssertAlways(PInvalidArrayIndex);
      return none;
    }
    return std::next(map_.begin(), index)->first;
  }
  T& GetDataAt(PINDEX index) const {
    T* obj = GetObjectAtIndex(index);
    PAssert(obj != nullptr, PInvalidArrayIndex);
    return *obj;
  }
  T* GetObjectAtIndex(PINDEX index) const {
    if (index < 0 || size_t(index) >= map_.size())
      return nullptr;
    return std::next(map_.begin(), index)->second;
  }

  PObject* GetObjectAt(PINDEX index) const override {
    return ptlib_detail::AsPObject(GetObjectAtIndex(index));
  }
  PObject* RemoveObjectAt(PINDEX index) override {
    if (index < 0 || size_t(index) >= map_.size())
      return nullptr;
    auto it = std::next(map_.begin(), index);
    T* obj = it->second;
    map_.erase(it);
    return ptlib_detail::AsPObject(obj);
  }
  PINDEX GetObjectsIndexOf(const PObject* obj) const override {
    PINDEX i = 0;
    for (auto& kv : map_) {
      if (ptlib_detail::AsPObject(kv.second) == obj)
        return i;
      ++i;
    }
    return P_MAX_INDEX;
  }

  typename std::map<K, T*>::const_iterator begin() const { return map_.begin(); }
  typename std::map<K, T*>::const_iterator end() const { return map_.end(); }

protected:
  std::map<K, T*> map_;
};

// First-in first-out queue of object pointers. Dequeue never deletes the object it returns;
// an owning queue deletes what is still queued when destroyed.
template <typename T>
class PQueue : public PObject {
  PCLASSINFO(PQueue, PObject);

public:
  PQueue() = default;
  PQueue(const PQueue&) = delete;
  PQueue& operator=(const PQueue&) = delete;
  ~PQueue() override { RemoveAll(); }

  void AllowDeleteObjects(BOOL yes = TRUE) { deleteObjects_ = yes != FALSE; }
  void DisallowDeleteObjects() { deleteObjects_ = false; }

  void Enqueue(T* obj) {
    if (obj != nullptr)
      items_.push_back(obj);
  }
  T* Dequeue() {
    if (items_.empty())
      return nullptr;
    T* obj = items_.front();
    ptlib_detail::EraseAt(items_, 0);
    return obj;
  }
  // The oldest entry without removing it (NULL when empty).
  T* Peek() const { return items_.empty() ? nullptr : items_.front(); }
  T* GetAt(PINDEX index) const {
    return (index >= 0 && size_t(index) < items_.size()) ? items_[size_t(index)] : nullptr;
  }
  PINDEX GetSize() const { return PINDEX(items_.size()); }
  BOOL IsEmpty() const { return items_.empty(); }
  void RemoveAll() {
    std::vector<T*> items;
    items.swap(items_);
    if (deleteObjects_)
      for (T* obj : items)
        delete obj;
  }

private:
  std::vector<T*> items_;
  bool deleteObjects_ = true;
};
