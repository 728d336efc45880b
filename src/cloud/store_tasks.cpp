// Store answers handed to the store worker.
#include <cstring>
#include <memory>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"

namespace zc::cloud {

void CCloudClient::post_store(const protocol::Packet& m,
                              std::function<void(const protocol::Packet&)> apply) {
  auto copy = std::make_shared<protocol::Packet>(protocol::Packet::allocate(m.size()));
  if (!*copy) {
    debug_log("post_store: no memory for a message of %zu bytes, dropped\n", m.size());
    return;
  }
  std::memcpy(copy->data(), m.data(), m.size());
  m_store_worker->post([copy, apply = std::move(apply)] { apply(*copy); }, m.size());
}

}  // namespace zc::cloud
