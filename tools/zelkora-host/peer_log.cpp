/*
 * Learns peer addresses by listening to the library's log. Once install_peer_log has registered
 * the callback, rendezvous lines update a map from machine id to address, which peer_of reads
 * under the same lock. Each line then goes to take_path_line and on to the chosen output.
 */
#include "tools/zelkora-host/peer_log.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/debug_channel.h"
#include "platform/thread.h"
#include "tools/zelkora-host/host.h"
#include "tools/zelkora-host/tunnel_commands.h"
#include "zelkoraconn.h"

namespace zc::host {

namespace {

constexpr int kLogModeCallback = 3;
constexpr const char* kStartPrefix = "connect_rendezvous: machine<";
constexpr const char* kConnectedPrefix = "connect_rendezvous: sock(";

// Guards g_peers; the forward mode is set before the callback is registered and isn't covered.
std::mutex g_lock;
std::map<uint64_t, std::string> g_peers;
int g_forward_mode = 0;

// A connector logs its start and its result on its own thread, and the
// callback runs on the logging thread: this ties a result to its machine even
// when several connectors log at once.
thread_local uint64_t t_connector_machine = 0;

bool starts_with(const char* line, const char* prefix) {
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

void forward(const char* line) {
  if (g_forward_mode == 1) {
    // Whole lines through print_line, so that no log line splits an event line.
    const platform::LocalTime t = platform::local_time_now();
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "TID%04x %02d:%02d:%02d.%03d ",
                  platform::current_thread_id(), t.hour, t.minute, t.second, t.millisecond);
    std::string text = prefix;
    text += line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    print_line(text);
  } else if (g_forward_mode == 2) {
    platform::debug_channel_write(line);
  }
}

void on_log_line(const char* line) {
  if (!line) return;
  // A new attempt forgets the old address, so peer_of returns empty until this attempt connects.
  // The id stays with the thread for the result line that follows; a result on a thread with no
  // start line, or with id 0, is ignored.
  if (const auto id = parse_rendezvous_start(line)) {
    t_connector_machine = *id;
    std::lock_guard<std::mutex> hold(g_lock);
    g_peers.erase(*id);
  } else if (t_connector_machine != 0) {
    if (const auto peer = parse_rendezvous_connected(line)) {
      // The lock is released before the line is forwarded, so output never runs while holding it.
      std::lock_guard<std::mutex> hold(g_lock);
      g_peers[t_connector_machine] = *peer;
    }
  }
  take_path_line(line);
  forward(line);
}

}  // namespace

std::optional<uint64_t> parse_rendezvous_start(const char* line) {
  if (!starts_with(line, kStartPrefix)) return std::nullopt;
  unsigned long long id = 0;
  int end = 0;
  // sscanf returns 1 even when the closing bracket is missing, but %n is then not reached and end
  // stays 0. "machine<0x1f>" gives 31; "machine<0x1f" gives nothing.
  if (std::sscanf(line + std::strlen(kStartPrefix), "0x%llx>%n", &id, &end) != 1 || end == 0)
    return std::nullopt;
  return static_cast<uint64_t>(id);
}

std::optional<std::string> parse_rendezvous_connected(const char* line) {
  if (!starts_with(line, kConnectedPrefix)) return std::nullopt;
  const char* peer = std::strstr(line, ") to peer(");
  if (!peer) return std::nullopt;
  peer += std::strlen(") to peer(");
  unsigned a, b, c, d, port;
  int end = 0;
  if (std::sscanf(peer, "%3u.%3u.%3u.%3u:%5u) connected%n", &a, &b, &c, &d, &port, &end) != 5 ||
      end == 0 || a > 255 || b > 255 || c > 255 || d > 255 || port > 65535)
    return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a, b, c, d, port);
  return std::string(text);
}

void install_peer_log(int forward_mode) {
  // Stored before the callback goes in, so the first line already sees it.
  g_forward_mode = forward_mode;
  set_debug_func(on_log_line);
  set_debug_mode(kLogModeCallback);
}

std::string peer_of(uint64_t machine_id) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_peers.find(machine_id);
  // Returns a copy made under the lock, so a later erase can't affect the caller.
  return it == g_peers.end() ? std::string() : it->second;
}

}  // namespace zc::host
