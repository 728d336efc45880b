// Application bytes cut into packets, kept until the peer acknowledges them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/state_hook.h"

namespace zc::transport {

class CSendBuffer {
 public:
  static constexpr int kInitialBlocks = 32;
  static constexpr int32_t kFirstMsgNo = 1;

  // `block_size` is the connection's payload size.
  CSendBuffer(int blocks, int block_size, StateChangeHook on_state_change = nullptr);
  ~CSendBuffer();
  CSendBuffer(const CSendBuffer&) = delete;
  CSendBuffer& operator=(const CSendBuffer&) = delete;

  // Application thread. `len` > 0. Grows by whole areas when the blocks run out.
  // `ttl_ms` -1 keeps the message until it is acknowledged.
  void append(const char* data, int len, int ttl_ms = -1);

  // Send worker: the next block never sent; its payload length, or 0 when none.
  int next_block(char** data, int32_t& msgno);

  // Send worker: the block `offset` after the first unacknowledged one, for a
  // retransmission; its length, 0 when `offset` is outside what is held, or -1
  // when its message outlived its time-to-live (then `msgno` is the message
  // number and `msglen` the count of its blocks from that one on).
  // The caller keeps it and drop_acked() apart (the connection's ACK lock).
  int block_at(char** data, int offset, int32_t& msgno, int& msglen);

  // Receive worker: releases `offset` acknowledged blocks.
  void drop_acked(int offset);

  // Blocks added and not yet acknowledged.
  int used_blocks() const;

 private:
  struct Block {
    char* m_data = nullptr;
    int m_length = 0;
    int32_t m_msgno = 0;  // word 1 of the data header
    uint64_t m_origin_time = 0;
    int m_ttl = -1;
    Block* m_next = nullptr;
  };
  // One allocation of payload bytes with the blocks that point into it.
  struct Area {
    std::unique_ptr<char[]> m_payload;
    std::unique_ptr<Block[]> m_blocks;
    std::unique_ptr<Area> m_next;
  };

  std::unique_ptr<Area> make_area(int blocks) const;
  void grow();

  const int m_block_size;
  const StateChangeHook m_on_state_change;
  std::unique_ptr<Area> m_areas;
  Area* m_last_area = nullptr;
  const int m_area_blocks;

  // Each position has one writer: first (receive worker), current (send
  // worker), last (application). Blocks are filled before `last` passes them.
  std::atomic<Block*> m_first{nullptr};
  std::atomic<Block*> m_current{nullptr};
  std::atomic<Block*> m_last{nullptr};

  // Where the last retransmission lookup ended: losses are resent in order, so
  // the next lookup usually walks on from there. Send worker only.
  Block* m_cursor = nullptr;
  uint64_t m_cursor_index = 0;

  int m_total = 0;  // application thread only
  int32_t m_next_msgno = kFirstMsgNo;

  mutable std::mutex m_count_lock;
  int m_count = 0;
  uint64_t m_first_index = 0;  // blocks acknowledged since the start
};

}  // namespace zc::transport
