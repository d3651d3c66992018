// Size-classed node pool on mapped pages: see node_pool.h.
#include "platform/node_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Uses plain write rather than stdio, which could need the C heap while another thread is stopped
// inside malloc.
[[noreturn]] void out_of_pages() {
  static const char message[] = "platform: no address space left for an internal table\n";
  ssize_t ignored = write(2, message, sizeof message - 1);
  (void)ignored;
  std::abort();
}

}  // namespace

LockedNodePool shared_nodes;

void* NodePool::take(size_t bytes) {
  size_t rounded = (bytes + 15) & ~size_t{15};
  if (rounded > kMaxNode || rounded == 0) out_of_pages();  // never asked by one node
  // 40 bytes round up to 48, class 2; the largest node, 256, gets class 15, the last.
  size_t c = rounded / 16 - 1;
  if (Free* f = free_[c]) {
    free_[c] = f->next;
    return f;
  }
  // A remainder too small for this node, at most 240 bytes, is dropped when chunk_ moves on.
  if (chunk_left_ < rounded) {
    void* p = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) out_of_pages();
    chunk_ = static_cast<char*>(p);
    chunk_left_ = kChunk;
  }
  void* p = chunk_;
  chunk_ += rounded;
  chunk_left_ -= rounded;
  return p;
}

void NodePool::give(void* p, size_t bytes) {
  // bytes must round to the same class as in take, or the node joins the wrong list.
  size_t c = ((bytes + 15) & ~size_t{15}) / 16 - 1;
  auto* f = static_cast<Free*>(p);
  f->next = free_[c];
  free_[c] = f;
}

}  // namespace platform
