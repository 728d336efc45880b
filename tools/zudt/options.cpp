/*
 * Turns the command line into a checked Options record, or into one error text that main prints
 * with the usage. Parsing runs in two stages: a loop over argv stores option values and collects
 * the positional words, then the command word decides which combination of them is valid. The
 * small converters at the top report bad text by returning false, so the loop can name the option
 * and value at fault. For serve and connect the last step also fills in the port, peers and pair
 * words, so that the rendezvous code can treat all three commands alike.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace zudt {
namespace {

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. On false, v may already
// have been overwritten.
bool to_u64(const std::string& s, uint64_t& v) {
  // strtoull would take "-1" and wrap it to the largest 64-bit value, and would read empty text as
  // 0 with the end pointer on the terminator, so both are refused first.
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

// Both bounds are inclusive and must not be negative, since they are compared as unsigned. v stays
// untouched on failure.
bool to_int(const std::string& s, int lo, int hi, int& v) {
  uint64_t u;
  if (!to_u64(s, u) || u < uint64_t(lo) || u > uint64_t(hi)) return false;
  v = static_cast<int>(u);
  return true;
}

bool to_endpoint(const std::string& s, Endpoint& e) {
  // The last colon separates the port, and a colon in first place would leave the host empty. The
  // host text itself is not checked here; resolve() does that later.
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  e.host = s.substr(0, colon);
  return to_int(s.substr(colon + 1), 1, 65535, e.port);
}

// Empty pieces are kept: "a,,b" gives three parts and an empty string gives one. Callers therefore
// see a stray comma as a bad element.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    // Without a further separator, at is npos and the length is huge; substr cuts it to the rest
    // of the string.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// FNV-1a, 64 bits: the two sides only need the same words, not secret ones.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  // Unsigned bytes keep characters above 0x7F from being sign-extended, so both sides get the same
  // hash even where plain char differs in signedness.
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

void pair_from_key(const std::string& key, bool serving, uint32_t out[4]) {
  // Each role hashes the key under its own prefix, so the two halves differ while either side can
  // compute both. Changing a prefix stops this build from meeting one that has the old text.
  const uint64_t s = fnv1a("zudt serve " + key), c = fnv1a("zudt connect " + key);
  const uint64_t own = serving ? s : c, other = serving ? c : s;
  // The low half goes first: an own hash of 0x1122334455667788 gives out[0] = 0x55667788 and
  // out[1] = 0x11223344.
  out[0] = static_cast<uint32_t>(own);
  out[1] = static_cast<uint32_t>(own >> 32);
  out[2] = static_cast<uint32_t>(other);
  out[3] = static_cast<uint32_t>(other >> 32);
}

const char* usage() {
  return "usage:\n"
         "  zudt send HOST PORT [--bytes N] [--seed S] [--mss M] [--local-port P] [--cc rate|udt]\n"
         "  zudt recv HOST PORT [--out FILE] [--expect-bytes N] [--mss M] [--local-port P]\n"
         "  zudt echo-client HOST PORT COUNT [--size N] [--mss M]\n"
         "  zudt rendezvous --local-port P --peers H:P[,H:P...] --pair W0,W1,W2,W3\n"
         "                  (--send-bytes N [--seed S] | --in FILE |\n"
         "                   --recv [--out FILE] [--expect-bytes N] | --echo |\n"
         "                   --both N [--count K] [--size B]) [--mss M]\n"
         "  zudt serve --port P --key K (SOURCE as rendezvous) [--mss M]\n"
         "  zudt connect HOST:P --key K (SOURCE as rendezvous) [--local-port L] [--mss M]\n"
         "  zudt -h|--help | --version\n"
         "send and recv dial a listener (the reference library's, or the development\n"
         "cloud's); two zudt meet through rendezvous when one side's --pair W0,W1,W2,W3 is\n"
         "the other's W2,W3,W0,W1. serve waits on port P like a netcat listener (it must\n"
         "be reachable: not behind a NAT) until one connect with the same key arrives.\n"
         "Results carry the CRC-32C of the bytes moved.\n"
         "--both sends N bytes while it reads the --echo peer's echo, then times K round\n"
         "trips of B bytes: bytes= seconds= mbps= (each way) median_us= p99_us=.\n"
         "A receiving command prints complete=1 when the peer shut the stream down (or\n"
         "the expected byte count arrived) and complete=0, exit status 1, when it was cut.\n";
}

// On false, o may be partly filled. The caller passes error empty, because the rendezvous checks
// use it as their failure flag.
bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      pos.push_back(a);
      continue;
    }
    if (a == "--recv") {
      o.recv = true;
      continue;
    }
    if (a == "--echo") {
      o.echo = true;
      continue;
    }
    static const char* const kValued[] = {"--bytes",        "--both", "--count", "--send-bytes",
                                          "--expect-bytes", "--seed", "--mss",   "--local-port",
                                          "--size",         "--out",  "--in",    "--peers",
                                          "--pair",         "--key",  "--port"};
    bool valued = false;
    for (const char* k : kValued) valued = valued || a == k;
    if (!valued) {
      error = "unknown option " + a;
      return false;
    }
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return false;
    }
    // The next argument is taken as the value even when it starts with two dashes.
    const std::string v = argv[++i];
    uint64_t u = 0;
    bool ok = true;
    if (a == "--bytes") {
      ok = to_u64(v, u);
      o.bytes = u;
    } else if (a == "--both") {
      ok = to_u64(v, u);
      o.both_bytes = u;
    } else if (a == "--count") {
      ok = to_int(v, 0, 1 << 30, o.count);
    } else if (a == "--send-bytes") {
      ok = to_u64(v, u);
      o.send_bytes = u;
    } else if (a == "--expect-bytes") {
      ok = to_u64(v, u);
      o.expect_bytes = u;
    } else if (a == "--seed") {
      ok = to_u64(v, o.seed);
    } else if (a == "--mss") {
      ok = to_int(v, 76, 65536, o.mss);
    } else if (a == "--cc") {
      ok = v == "rate" || v == "udt";
      o.cc = v;
    } else if (a == "--local-port") {
      ok = to_int(v, 0, 65535, o.local_port);
    } else if (a == "--size") {
      ok = to_int(v, 1, 1 << 24, o.size);
    } else if (a == "--port") {
      ok = to_int(v, 1, 65535, o.port);
    } else if (a == "--key") {
      ok = !v.empty();
      o.key = v;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--in") {
      o.in = v;
    } else if (a == "--peers") {
      for (const auto& p : split(v, ',')) {
        Endpoint e;
        if (!to_endpoint(p, e)) ok = false;
        o.peers.push_back(e);
      }
    } else if (a == "--pair") {
      const auto words = split(v, ',');
      ok = words.size() == 4;
      // Stops at the first bad word, so a later good one cannot turn ok back to true.
      for (size_t k = 0; ok && k < 4; ++k) {
        ok = to_u64(words[k], u) && u <= 0xFFFFFFFFu;
        o.pair[k] = static_cast<uint32_t>(u);
      }
      o.pair_given = ok;
    } else {
      error = "unknown option " + a;
      return false;
    }
    if (!ok) {
      error = "bad value for " + a + ": " + v;
      return false;
    }
  }
  if (pos.empty()) {
    error = "no command";
    return false;
  }
  o.command = pos[0];
  if (o.command == "send" || o.command == "recv" || o.command == "echo-client") {
    const size_t want = o.command == "echo-client" ? 4 : 3;
    if (pos.size() != want) {
      error = o.command + " takes HOST PORT" + (want == 4 ? " COUNT" : "");
      return false;
    }
    o.peer.host = pos[1];
    if (!to_int(pos[2], 1, 65535, o.peer.port)) {
      error = "bad port " + pos[2];
      return false;
    }
    if (want == 4 && !to_int(pos[3], 1, 1 << 30, o.count)) {
      error = "bad count " + pos[3];
      return false;
    }
    return true;
  }
  if (o.command == "rendezvous" || o.command == "serve" || o.command == "connect") {
    // Naming an output file implies receiving. With --recv it still counts as one source, but --in
    // together with --out counts as two and is refused.
    if (!o.out.empty()) o.recv = true;
    const int sources = int(o.send_bytes.has_value()) + int(!o.in.empty()) + int(o.recv) +
                        int(o.echo) + int(o.both_bytes.has_value());
    const std::string& c = o.command;
    const size_t want = c == "connect" ? 2 : 1;
    // The first failing check supplies the message. The word count must come first, because the
    // connect check reads pos[1]; that check also fills o.peer.
    if (pos.size() != want) {
      error = c == "connect" ? "connect takes one HOST:PORT" : c + " takes no positional argument";
    } else if (c == "rendezvous" && o.local_port == 0) {
      error = "rendezvous needs --local-port P (not 0)";
    } else if (c == "rendezvous" && o.peers.empty()) {
      error = "rendezvous needs --peers H:P[,H:P...]";
    } else if (c == "rendezvous" && !o.pair_given) {
      error = "rendezvous needs --pair W0,W1,W2,W3";
    } else if (c == "serve" && o.port == 0) {
      error = "serve needs --port P";
    } else if (c == "connect" && !to_endpoint(pos[1], o.peer)) {
      error = "connect: " + pos[1] + " is not HOST:PORT";
    } else if (c != "rendezvous" && o.key.empty()) {
      error = c + " needs --key K";
    } else if (sources != 1) {
      error = c + " needs one of --send-bytes, --in, --recv (--out), --echo or --both";
    }
    if (!error.empty()) return false;
    // The socket code binds local_port, so serve's port replaces any --local-port value.
    if (c == "serve") o.local_port = o.port;
    // The derived words and the single candidate replace whatever --pair and --peers supplied.
    if (c != "rendezvous") {
      pair_from_key(o.key, c == "serve", o.pair);
      o.peers = {c == "connect" ? o.peer : Endpoint{"127.0.0.1", 9}};
    }
    return true;
  }
  error = "unknown command " + o.command;
  return false;
}

}  // namespace zudt
