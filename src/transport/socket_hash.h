// Socket id to connection, for the receive worker's dispatch (worker only).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "transport/connection.h"

namespace zc::transport {

class CSocketHash {
 public:
  explicit CSocketHash(int buckets = 1024);
  ~CSocketHash();
  CSocketHash(const CSocketHash&) = delete;
  CSocketHash& operator=(const CSocketHash&) = delete;

  CConnection* lookup(int32_t id) const;
  // Replaces an existing entry of the same id.
  void insert(int32_t id, CConnection* u);
  void remove(int32_t id);

 private:
  struct Node {
    int32_t id;
    CConnection* conn;
    std::unique_ptr<Node> next;
  };
  size_t bucket(int32_t id) const;

  std::vector<std::unique_ptr<Node>> m_buckets;
};

}  // namespace zc::transport
