// Hash tables kept under a GuardedMutex without touching the C heap under it
// (internal to platform/): a suspender may take the lock while a stopped
// thread holds the heap's.
//
// Invariants: under the lock a table only takes entries made beforehand
// (node handles) and gives entries up as node handles freed after the
// unlock; it grows into a larger table made with the lock given back, the
// entries moved over under it as nodes (which allocates nothing), the old
// table freed after it.
#pragma once
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/objects.h"

namespace platform {

// A table can hold n entries without growing (with a margin for rounding).
template <class Table>
bool table_has_room_for(const Table& t, size_t n) {
  return double(n) < std::floor(double(t.bucket_count()) * double(t.max_load_factor()));
}

// Runs body(*table) under mutex, the table (made when null) able to take
// one more entry without allocating.
template <class Table, class Body>
auto with_room_for_one(GuardedMutex& mutex, Table*& table, Body body) {
  std::unique_ptr<Table> spare, old;
  for (;;) {
    size_t need;
    {
      Lock lock(mutex);
      size_t size = table != nullptr ? table->size() : 0;
      if (spare && table_has_room_for(*spare, size + 1)) {
        if (table != nullptr)
          while (!table->empty()) spare->insert(table->extract(table->begin()));
        old.reset(table);
        table = spare.release();
      }
      if (table != nullptr && table_has_room_for(*table, size + 1)) return body(*table);
      need = size + 1;
    }
    old.reset();
    spare = std::make_unique<Table>();
    spare->reserve(2 * need + 16);
  }
}

// A node holding one entry, made with no lock held.
template <class Table, class Key, class Value>
typename Table::node_type table_entry(Key&& key, Value&& value) {
  Table one;
  one.emplace(std::forward<Key>(key), std::forward<Value>(value));
  return one.extract(one.begin());
}

}  // namespace platform
