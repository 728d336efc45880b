/*
 * Hashes a machine's identity into its id with no stored state, so equal inputs give equal ids
 * across restarts.
 */
#include "cloud_model.h"

namespace zc::devcloud {

uint64_t machine_id_for(uint32_t user_id, uint16_t client_type, const std::string& finger,
                        const std::string& name) {
  // FNV-1a 64 over the identity, fields separated so that no two identities meet.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  // Shifts feed the low byte first, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(user_id >> (8 * i)));
  for (int i = 0; i < 2; ++i) mix(static_cast<uint8_t>(client_type >> (8 * i)));
  for (char c : finger) mix(static_cast<uint8_t>(c));
  mix(0);
  for (char c : name) mix(static_cast<uint8_t>(c));
  mix(0);
  uint64_t id = h & 0x7FFFFFFFFFFFFFFFull;
  // Zero is reserved: a session holds machine 0 before login.
  if (id == 0) id = 1;
  return client_type != 0 ? id | 0x8000000000000000ull : id;
}

}  // namespace zc::devcloud
