#include "engine/transport/quic/ngtcp2_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace engine::transport {

namespace {

constexpr std::size_t kMagic = 0x6e67746370326d65;  // "ngtcp2me"

}  // namespace

Ngtcp2Memory::Ngtcp2Memory() : mem_{this, allocate, release, allocateZeroed, reallocate} {
  blocks_.prev = blocks_.next = &blocks_;
  blocks_.magic = 0;
}

Ngtcp2Memory::~Ngtcp2Memory() {
  while (blocks_.next != &blocks_) {
    Header* h = blocks_.next;
    unlink(h);
    h->magic = 0;
    std::free(h);
  }
}

void Ngtcp2Memory::link(Header* h) {
  h->magic = kMagic;
  h->prev = &blocks_;
  h->next = blocks_.next;
  blocks_.next->prev = h;
  blocks_.next = h;
}

void Ngtcp2Memory::unlink(Header* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
}

Ngtcp2Memory::Header* Ngtcp2Memory::headerOf(void* p) {
  Header* h = static_cast<Header*>(p) - 1;
  // A block this allocator did not hand out: the list would be broken by going on.
  if (h->magic != kMagic) {
    std::fputs("quic: ngtcp2 gave back memory it did not get from its allocator\n", stderr);
    std::abort();
  }
  return h;
}

void* Ngtcp2Memory::allocate(std::size_t size, void* self) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) return nullptr;
  static_cast<Ngtcp2Memory*>(self)->link(h);
  return h + 1;
}

void* Ngtcp2Memory::allocateZeroed(std::size_t count, std::size_t size, void* self) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = allocate(count * size, self);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* Ngtcp2Memory::reallocate(void* p, std::size_t size, void* self) {
  if (!p) return allocate(size, self);
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  Header* old = headerOf(p);
  unlink(old);
  auto* h = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
  // On failure the old block stays as it was, and stays ours.
  static_cast<Ngtcp2Memory*>(self)->link(h ? h : old);
  return h ? h + 1 : nullptr;
}

void Ngtcp2Memory::release(void* p, void*) {
  if (!p) return;
  Header* h = headerOf(p);
  unlink(h);
  h->magic = 0;
  std::free(h);
}

}  // namespace engine::transport
