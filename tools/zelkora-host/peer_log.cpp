#include "tools/zelkora-host/peer_log.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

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
constexpr const char* kCandidatePrefix = "connect_rendezvous: connect ";
constexpr const char* kGaveUpLine = "connect_rendezvous: all peers can't connect";
constexpr const char* kPostPrefix = "post_my_ip_list ";
// The library posted its list again on its own (the router's mapping changed).
constexpr const char* kRepostPrefix = "post_my_ip_list: ";
// Bounds what a long list can cost the host's memory and its event lines.
constexpr size_t kMaxListed = 32;

std::mutex g_lock;
std::map<uint64_t, std::string> g_peers;
// Each machine's candidates, in the order its connector tried them.
std::map<uint64_t, std::vector<std::string>> g_candidates;
std::vector<std::string> g_posted;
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

// "A.B.C.D:PORT" from text that starts with one, or nothing.
std::optional<std::string> endpoint(const char* text) {
  unsigned a, b, c, d, port;
  int end = 0;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u:%5u%n", &a, &b, &c, &d, &port, &end) != 5 || end == 0 ||
      a > 255 || b > 255 || c > 255 || d > 255 || port > 65535)
    return std::nullopt;
  char out[32];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u:%u", a, b, c, d, port);
  return std::string(out);
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& a : list) out += (out.empty() ? "" : ",") + a;
  return out.empty() ? "-" : out;
}

// The machine's candidate list as an event line, once its attempt has ended.
void print_candidates(uint64_t id) {
  std::string list;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    list = joined(g_candidates[id]);
  }
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(id));
  print_line(std::string("event=candidates id=") + b + " list=" + token(list));
}

void on_log_line(const char* line) {
  if (!line) return;
  if (const auto id = parse_rendezvous_start(line)) {
    t_connector_machine = *id;
    std::lock_guard<std::mutex> hold(g_lock);
    g_peers.erase(*id);
    g_candidates.erase(*id);
  } else if (const auto posted = parse_posted(line)) {
    // Numbered from 1: the first entry starts a new list.
    std::lock_guard<std::mutex> hold(g_lock);
    if (posted->first == 1) g_posted.clear();
    if (g_posted.size() < kMaxListed) g_posted.push_back(posted->second);
  } else if (starts_with(line, kRepostPrefix)) {
    std::string list;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      list = joined(g_posted);
    }
    print_line("event=candidates list=" + token(list));
  } else if (t_connector_machine != 0) {
    const uint64_t machine = t_connector_machine;
    if (const auto peer = parse_rendezvous_connected(line)) {
      {
        std::lock_guard<std::mutex> hold(g_lock);
        g_peers[machine] = *peer;
      }
      print_candidates(machine);
      t_connector_machine = 0;
    } else if (const auto candidate = parse_candidate(line)) {
      std::lock_guard<std::mutex> hold(g_lock);
      auto& list = g_candidates[machine];
      if (list.size() < kMaxListed) list.push_back(*candidate);
    } else if (starts_with(line, kGaveUpLine)) {
      print_candidates(machine);
      t_connector_machine = 0;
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
  const char* close = std::strchr(peer, ')');
  if (!close || std::strncmp(close, ") connected", 11) != 0) return std::nullopt;
  const auto a = endpoint(peer);
  // The endpoint must fill the parentheses exactly.
  if (!a || static_cast<size_t>(close - peer) != a->size()) return std::nullopt;
  return a;
}

std::optional<std::string> parse_candidate(const char* line) {
  if (!starts_with(line, kCandidatePrefix)) return std::nullopt;
  return endpoint(line + std::strlen(kCandidatePrefix));
}

std::optional<std::pair<int, std::string>> parse_posted(const char* line) {
  if (!starts_with(line, kPostPrefix)) return std::nullopt;
  int index = 0, end = 0;
  if (std::sscanf(line + std::strlen(kPostPrefix), "%5d %n", &index, &end) != 1 || end == 0 ||
      index < 1)
    return std::nullopt;
  // The library writes the posted text as given: only an IPv4 address is taken.
  const auto a = endpoint(line + std::strlen(kPostPrefix) + end);
  if (!a) return std::nullopt;
  return std::make_pair(index, *a);
}

std::string posted_candidates() {
  std::lock_guard<std::mutex> hold(g_lock);
  return joined(g_posted);
}

void forget_posted() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_posted.clear();
}

std::string via_of(uint64_t machine_id) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto peer = g_peers.find(machine_id);
  if (peer == g_peers.end()) return std::string();
  const auto list = g_candidates.find(machine_id);
  if (list != g_candidates.end()) {
    for (size_t i = 0; i < list->second.size(); ++i)
      if (list->second[i] == peer->second) return "candidate-" + std::to_string(i + 1);
  }
  // The transport settled on the address that answered, which no candidate named.
  return "answer";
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
