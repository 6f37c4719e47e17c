// An ordered map whose every operation runs entirely under its own spin lock.
//
// Critical sections are one std::map operation (plus one value copy for
// extract), so a spin lock beats a sleeping mutex here. Map nodes are
// allocated before the lock is taken and freed (with the value they hold:
// often the last reference to a request) after it is let go, so no
// allocator call or destructor runs while other threads spin. Callers must not
// call back into code that could touch the same map while inside an
// operation; no operation here calls out.
#ifndef MOXFS_CORE_MTMAP_H
#define MOXFS_CORE_MTMAP_H

#include <map>

#include "spinlock.h"

namespace moxfs {
namespace moxfs_core {

template <typename K, typename V>
class mtmap {
 public:
  mtmap() = default;
  mtmap(const mtmap&) = delete;
  mtmap& operator=(const mtmap&) = delete;

  // Inserts when absent; a present key keeps its value and yields false.
  bool insert(K key, V value) {
    std::map<K, V> staging;
    staging.emplace(std::move(key), std::move(value));
    typename std::map<K, V>::insert_return_type result;  // a refused node dies after the lock
    {
      spinlock_handle h(slock);
      result = map.insert(staging.extract(staging.begin()));
    }
    return result.inserted;
  }

  // Removes the entry when present; an absent key is no error.
  void erase(K key) {
    typename std::map<K, V>::node_type removed;  // freed after the lock
    {
      spinlock_handle h(slock);
      removed = map.extract(key);
    }
  }

  // Copies the value out (the entry stays); absent: false, `out` untouched.
  bool extract(K key, V& out) {
    spinlock_handle h(slock);
    auto it = map.find(key);
    if (it == map.end()) return false;
    out = it->second;
    return true;
  }

  // Adds `delta` to a present entry; absent: false and nothing created.
  bool atomic_increment(K key, V delta) {
    spinlock_handle h(slock);
    auto it = map.find(key);
    if (it == map.end()) return false;
    it->second += delta;
    return true;
  }

  // Number of entries, for tests and diagnostics.
  size_t size() {
    spinlock_handle h(slock);
    return map.size();
  }

 private:
  // Member order matters: the lock is destroyed before the map.
  std::map<K, V> map;  // guarded by slock
  spinlock slock;
};

}  // namespace moxfs_core
}  // namespace moxfs

#endif
