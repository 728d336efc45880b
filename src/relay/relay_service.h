// The session's side of the relay: the process's I/O thread, the current
// transfer-server client and the operations the session, the framing and the
// machine table call. Implements the framing's RelayPath seam.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/frame.h"
#include "relay/server_load_info.h"
#include "relay/trans_types.h"

namespace zc::relay {

class trans_client;

// The path choice lives with the machine table; the service asks it.
class PathChooser {
 public:
  virtual ~PathChooser() = default;
  virtual bool use_trans_path(uint64_t machine) = 0;
};

class RelayService final : public protocol::RelayPath {
 public:
  explicit RelayService(const TransOptions& options = {});
  ~RelayService() override;
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Starts the I/O thread unless it runs already; `sink` receives relayed messages.
  void start_relay_service(TsMessageSink* sink);
  // Closes the client and joins the I/O thread (bounded).
  void stop_relay_service();
  bool running() const;

  // The rules of the use_trans_server export: true when the caller is to send
  // CLD_MSG_TRANS_SERVER_REQU for `id`.
  bool use_trans_server(uint16_t id);
  uint16_t trans_server_id() const;

  // CLD_MSG_TRANS_SERVER_RESP: replaces the current client by a new one connecting there.
  void init_trans(const std::string& host, const std::string& port, const TransIdentity& me);
  void close_trans();
  void relay_peer(uint64_t machine);

  void set_path_chooser(PathChooser* chooser);

  // RelayPath
  bool peer_ready(uint64_t machine) override;
  bool relay_send(protocol::MsgBytes message, uint64_t machine) override;
  bool use_trans_path(uint64_t machine) override;

  // The current client (empty when there is none); tests and diagnostics.
  std::shared_ptr<trans_client> current() const;
  std::shared_ptr<server_load_info> load() const;

 private:
  const TransOptions options_;
  mutable std::mutex mu_;
  struct Io;  // the I/O service, its work guard and its thread
  std::unique_ptr<Io> io_;
  TsMessageSink* sink_ = nullptr;
  PathChooser* chooser_ = nullptr;
  std::shared_ptr<trans_client> client_;
  std::shared_ptr<server_load_info> load_;
  uint16_t trans_server_id_ = 0;
};

}  // namespace zc::relay
