/*
 * Chained hash table from socket id to connection pointer: the buckets own their chains of nodes,
 * the connections are not owned.
 */
#include "transport/socket_hash.h"

namespace zc::transport {

CSocketHash::CSocketHash(int buckets) : m_buckets(static_cast<size_t>(buckets > 0 ? buckets : 1)) {}

CSocketHash::~CSocketHash() {
  // Unlink chains iteratively so a long chain cannot exhaust the stack.
  for (auto& head : m_buckets)
    while (head) head = std::move(head->next);
}

size_t CSocketHash::bucket(int32_t id) const {
  // The index depends on the id's 32 bits taken as unsigned: with 1024 buckets, id 1025 goes to
  // bucket 1.
  return static_cast<size_t>(static_cast<uint32_t>(id)) % m_buckets.size();
}

CConnection* CSocketHash::lookup(int32_t id) const {
  for (const Node* n = m_buckets[bucket(id)].get(); n; n = n->next.get())
    if (n->id == id) return n->conn;
  return nullptr;
}

void CSocketHash::insert(int32_t id, CConnection* u) {
  auto& head = m_buckets[bucket(id)];
  for (Node* n = head.get(); n; n = n->next.get())
    if (n->id == id) {
      n->conn = u;
      return;
    }
  head = std::make_unique<Node>(Node{id, u, std::move(head)});
}

void CSocketHash::remove(int32_t id) {
  // link is the address of the owning pointer, so the first node unlinks like a later one.
  std::unique_ptr<Node>* link = &m_buckets[bucket(id)];
  while (*link) {
    if ((*link)->id == id) {
      *link = std::move((*link)->next);
      return;
    }
    link = &(*link)->next;
  }
}

}  // namespace zc::transport
