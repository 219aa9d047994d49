// The memory ngtcp2 uses for one connection: an allocator that keeps a list of the blocks it
// handed out and frees those still out when it goes, after ngtcp2_conn_del. The library's pool of
// frames can take back a STREAM or CRYPTO frame that it had allocated on its own (one carrying
// many pieces of data) once the frame was cut down to fewer; that block is then never freed,
// by the pool or by ngtcp2_conn_del. Nothing of a deleted connection refers to its blocks any
// more, so freeing them then is safe.
//
// Contract: give mem() to ngtcp2_conn_client_new or ngtcp2_conn_server_new and delete the
// connection before this object goes. Not thread-safe: a connection is driven from one thread at
// a time, and so is its allocator.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace engine::transport {

class Ngtcp2Memory {
 public:
  Ngtcp2Memory();
  ~Ngtcp2Memory();
  Ngtcp2Memory(const Ngtcp2Memory&) = delete;
  Ngtcp2Memory& operator=(const Ngtcp2Memory&) = delete;

  const ngtcp2_mem* mem() const { return &mem_; }

 private:
  // Before every block, keeping malloc's alignment for what follows.
  struct alignas(16) Header {
    Header* prev;
    Header* next;
    std::size_t magic;  // kMagic while the block is out
  };

  static void* allocate(std::size_t size, void* self);
  static void* allocateZeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* p, std::size_t size, void* self);
  static void release(void* p, void* self);
  static Header* headerOf(void* p);
  void link(Header* h);
  static void unlink(Header* h);

  Header blocks_;  // the list's anchor: blocks_.next is the newest block
  ngtcp2_mem mem_;
};

}  // namespace engine::transport
