#include "transport/initial_seq.h"

#include "transport/private_random.h"
#include "transport/seq_numbers.h"

namespace zc::transport {

int32_t random_isn() {
  return static_cast<int32_t>(private_random() & static_cast<uint32_t>(kMaxSeqNo));
}

}  // namespace zc::transport
