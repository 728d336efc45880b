#include "relay/relay_service.h"

#include <chrono>
#include <future>
#include <thread>

#include "log/debug_log.h"
#include "platform/thread.h"
#include "protocol/wire.h"
#include "relay/trans_client.h"

namespace zc::relay {

namespace asio = boost::asio;

namespace {
// Time the I/O thread gets to finish the close before it is stopped outright.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
}  // namespace

// The order matters: the work guard refers to the context, so it is declared later and destroyed
// first. The guard keeps run() from returning while there is no client.
struct RelayService::Io {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  std::future<void> ended;  // ready once run() returned
};

RelayService::RelayService(const TransOptions& options) : options_(options) {}

RelayService::~RelayService() { stop_relay_service(); }

void RelayService::start_relay_service(TsMessageSink* sink) {
  std::lock_guard<std::mutex> lock(mu_);
  if (io_) return;
  sink_ = sink;
  io_ = std::make_unique<Io>();
  client_.reset();
  load_.reset();
  std::promise<void> ended;
  io_->ended = ended.get_future();
  io_->thread = std::thread([io = io_.get(), ended = std::move(ended)]() mutable {
    platform::set_thread_name("zc-relay-io");
    io->context.run();
    ended.set_value();
  });
}

bool RelayService::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return io_ != nullptr;
}

// Must not run on the I/O thread, which cannot join itself.
void RelayService::stop_relay_service() {
  close_trans();
  std::unique_ptr<Io> io;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!io_) return;
    // Taking io_ out makes a second stop return early. The wait and the join then run without mu_,
    // so a handler that needs the lock can still finish.
    io = std::move(io_);
  }
  io->work.reset();
  // Without the guard the thread ends once the close has cancelled the last
  // operation; whatever still runs after the grace is stopped outright.
  if (io->ended.wait_for(kStopGrace) != std::future_status::ready) io->context.stop();
  io->thread.join();
  // Destroying the context frees every client still held by an unrun handler.
  io.reset();
}

// With 7 stored and connected, 7 returns false; 9 is stored, closes the client and returns true.
// Asking for 7 while it is not connected returns true but leaves the client for init_trans to
// replace. Id 0 closes the client and keeps the stored id.
bool RelayService::use_trans_server(uint16_t id) {
  if (id == 0) {
    close_trans();
    return false;
  }
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = id != trans_server_id_;
    if (!changed && client_ && client_->connected()) return false;
    trans_server_id_ = id;
  }
  if (changed) close_trans();
  return true;
}

uint16_t RelayService::trans_server_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trans_server_id_;
}

void RelayService::init_trans(const std::string& host, const std::string& port,
                              const TransIdentity& me) {
  debug_log("Init Trans: client=%d  uid=0x%x  mid=0x%llx\n", me.client_type, me.user_id,
            static_cast<unsigned long long>(me.machine_id));
  std::shared_ptr<trans_client> fresh;
  std::shared_ptr<trans_client> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!io_) return;
    old = std::move(client_);
    // Each client gets its own counters, so late completions of the old one do not add to the new
    // figures.
    load_ = std::make_shared<server_load_info>();
    fresh = std::make_shared<trans_client>(io_->context, load_, me, sink_, options_);
    client_ = fresh;
  }
  if (old) {
    old->clear_connected();
    old->shutdown();
  }
  // Outside the lock, because resolving the host can block and would hold up other callers of the
  // service.
  fresh->connect(host, port);
}

void RelayService::close_trans() {
  std::shared_ptr<trans_client> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(client_);
  }
  if (!old) return;
  old->clear_connected();
  old->shutdown();
}

void RelayService::relay_peer(uint64_t machine) {
  if (auto c = current()) c->relay_peer(machine);
}

void RelayService::set_path_chooser(PathChooser* chooser) {
  std::lock_guard<std::mutex> lock(mu_);
  chooser_ = chooser;
}

bool RelayService::peer_ready(uint64_t machine) {
  // Taken once, so both questions go to the same client even if it is replaced in between.
  auto c = current();
  return c && c->connected() && c->peer_ready(machine);
}

bool RelayService::relay_send(protocol::MsgBytes message, uint64_t machine) {
  auto c = current();
  if (!c || !c->connected()) return false;
  const uint32_t key = c->peer_key(machine);
  if (key == 0) return false;
  if (message.size() < protocol::kMsgHeaderSize || message.size() > protocol::kTsMaxMessage) {
    debug_log("relay_send: refused a message of %zu bytes\n", message.size());
    return false;
  }
  // The key goes into the queued copy: one copy per message.
  return c->send_with_machine(message, protocol::ts_key_field(key));
}

bool RelayService::use_trans_path(uint64_t machine) {
  PathChooser* chooser;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chooser = chooser_;
  }
  // Called without mu_, since the chooser may take a lock of its own. The service does not own it,
  // so it must outlive any call in progress. With no chooser set the answer is false, the direct
  // path.
  return chooser && chooser->use_trans_path(machine);
}

std::shared_ptr<trans_client> RelayService::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_;
}

std::shared_ptr<server_load_info> RelayService::load() const {
  std::lock_guard<std::mutex> lock(mu_);
  return load_;
}

}  // namespace zc::relay
