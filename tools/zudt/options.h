// zudt's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zudt {

struct Endpoint {
  std::string host;
  int port = 0;
};

struct Options {
  std::string command;  // send, recv, echo-client, rendezvous, serve, connect
  Endpoint peer;        // send, recv, echo-client, connect
  std::optional<uint64_t> bytes;
  uint64_t seed = 1;
  int mss = 1000;
  // Congestion control: "rate" (the default delivery-rate controller) or
  // "udt" (the protocol's own rate control).
  std::string cc = "rate";
  int local_port = 0;
  std::string out;  // recv and rendezvous: file, empty = standard output (recv) or none
  std::string in;   // rendezvous: send this file's bytes instead of the generated stream
  int count = 0;
  int size = 4;
  std::vector<Endpoint> peers;  // rendezvous candidates
  uint32_t pair[4] = {0, 0, 0, 0};
  bool pair_given = false;
  std::string key;  // serve and connect: the pair words come from it
  int port = 0;     // serve: the port it waits on
  std::optional<uint64_t> send_bytes;
  bool recv = false;
  // Rendezvous: echo every byte back until the peer closes.
  bool echo = false;
  // Rendezvous: send this many bytes while reading the echo back, then time
  // `count` round trips of `size` bytes.
  std::optional<uint64_t> both_bytes;
  // Receiving: stop after this many bytes and judge completeness by the count
  // (a lossy path may lose the single shutdown packet).
  std::optional<uint64_t> expect_bytes;
};

// serve and connect: the pair words both sides derive from the key, mirrored
// between the two (serve's W0,W1 are connect's W2,W3).
void pair_from_key(const std::string& key, bool serving, uint32_t out[4]);

// Parses argv; on a usage error returns false with the reason in `error`.
bool parse_options(int argc, char** argv, Options& o, std::string& error);

const char* usage();

}  // namespace zudt
