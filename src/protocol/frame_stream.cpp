/*
 * Supplies the default wait: a plain sleep that ignores the socket.
 */
#include "protocol/frame_stream.h"

#include "platform/thread.h"

namespace zc::protocol {

void FrameStream::wait_io(int /*socket*/, uint32_t max_ms) { platform::sleep_ms(max_ms); }

}  // namespace zc::protocol
