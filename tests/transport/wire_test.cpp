// Packets, handshake records and the UDP channel, checked byte for byte on a
// loopback socket that sees the datagrams exactly as they travel.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "platform/udp_batch.h"
#include "raw_udp.h"
#include "transport/handshake.h"
#include "transport/packet.h"
#include "transport/peer_ip.h"
#include "transport/seq_numbers.h"
#include "transport/udp_channel.h"
#include "transport/udt_exception.h"

namespace zc::transport {
namespace {

using test::hex;
using test::loopback;
using test::RawUdp;
using test::sa;
using test::unhex;

// Puts the channel at one end of a loopback link and a raw socket at the other, so a test can
// compare both directions with literal hex. `sent` goes from channel to raw socket, and `received`
// goes from raw socket to channel. SetUp opens the channel first and then asks for its address,
// because `received` needs the port the channel was bound to.
struct Wire : ::testing::Test {
  void SetUp() override {
    sockaddr_in a = loopback();
    channel.open(sa(a));
    channel.local_address(reinterpret_cast<sockaddr*>(&channel_addr));
  }

  // What the channel puts on the wire for `packet`.
  std::string sent(CUdtPacket& packet) {
    // The channel converts header and control payload inside the caller's packet while sending,
    // hence the non-const reference. The tests check that the packet is in host order again
    // afterwards.
    EXPECT_GT(channel.sendto(sa(raw.addr()), packet), 0);
    return hex(raw.receive());
  }

  // Sends `bytes` to the channel and receives them as a packet.
  int received(const std::string& bytes, CUdtPacket& packet, int capacity = 256) {
    // The raw socket sends the bytes as written, so `bytes` has to hold the 16-byte header in
    // network order as well as the payload.
    raw.send(channel_addr, unhex(bytes));
    // The payload lands in the fixture's single buffer, so a second call overwrites what an
    // earlier packet's payload() points to. `capacity` must not exceed the 256 bytes of that
    // buffer.
    packet.set_payload(buffer, capacity);
    int n = -1;
    // One receive waits only a bounded time and reports a negative result when nothing came, so a
    // slow delivery is retried up to 100 times. The result is the payload length without the
    // header, and a header-only datagram gives 0, which ends the loop too.
    for (int i = 0; i < 100 && n < 0; ++i)
      n = channel.recvfrom(reinterpret_cast<sockaddr*>(&from), packet);
    return n;
  }

  CUdpChannel channel;
  sockaddr_in channel_addr{};
  sockaddr_in from{};
  RawUdp raw;
  char buffer[256] = {};
};

TEST_F(Wire, DataPacketTravelsBigEndianWithItsPayloadUntouched) {
  char payload[] = {'a', 'b', 'c', 'd', 'e'};
  CUdtPacket p;
  p.set_seq_no(0x12345678);
  // The two flags fill the top two bits and the message number the low ones: 0xC0000000 |
  // 0x00ABCDEF is the c0abcdef on the wire. Read back, the top bits give a boundary of 3, and the
  // clear bit below them gives in_order() false.
  p.set_msg_word(kMsgFirst | kMsgLast | 0x00ABCDEF);
  p.set_timestamp(0x00000102);
  p.set_id(0x0A0B0C0D);
  p.set_payload(payload, sizeof(payload));
  EXPECT_EQ(sent(p), "12345678 c0abcdef 00000102 0a0b0c0d 61626364 65");
  // The caller's packet is back in host order.
  EXPECT_EQ(p.seq_no(), 0x12345678);
  EXPECT_EQ(p.id(), 0x0A0B0C0D);
  EXPECT_EQ(std::string(payload, 5), "abcde");

  CUdtPacket r;
  ASSERT_EQ(received("12345678 c0abcdef 00000102 0a0b0c0d 61626364 65", r), 5);
  EXPECT_EQ(r.flag(), 0);
  EXPECT_EQ(r.seq_no(), 0x12345678);
  EXPECT_EQ(r.msg_boundary(), 3);
  EXPECT_FALSE(r.in_order());
  EXPECT_EQ(r.msg_no(), 0x00ABCDEF);
  EXPECT_EQ(r.timestamp(), 0x102u);
  EXPECT_EQ(r.id(), 0x0A0B0C0D);
  EXPECT_EQ(std::string(r.payload(), 5), "abcde");
  // Both ports are in network order, so they compare without conversion.
  EXPECT_EQ(from.sin_port, raw.addr().sin_port);
}

// Walks a table of control packets in both directions. The first header word is the flag bit plus
// the type shifted left by 16, so type 2 gives 80020000, and the second word carries the
// additional information, or 0 when none is passed. Rows without a payload still end in one zero
// word, which makes the datagram 20 bytes and the received length 4.
TEST_F(Wire, EachControlTypeEncodesItsInformationAndPayload) {
  // Several rows point into this array, so each send must restore the words it converted. The
  // light ACK row starts at the third word and expects 0000000a, which would fail if the full ACK
  // before it had left the 10 byte-swapped.
  int32_t words[6] = {0x01020304, 0x05060708, 10, 20, 30, 40};
  int32_t nak[3] = {static_cast<int32_t>(0x80000005u), 9, 12};
  struct Case {
    const char* name;
    int type;
    bool has_info;
    int32_t info;
    int32_t* payload;
    int size;
    const char* wire;
  } cases[] = {
      {"keep-alive", kCtlKeepAlive, false, 0, nullptr, 0,
       "80010000 00000000 00000000 00000063 00000000"},
      {"full ACK", kCtlAck, true, 7, words, 24,
       "80020000 00000007 00000000 00000063 01020304 05060708 0000000a 00000014 0000001e 00000028"},
      {"light ACK", kCtlAck, false, 0, words + 2, 4,
       "80020000 00000000 00000000 00000063 0000000a"},
      {"loss report", kCtlLossReport, false, 0, nak, 12,
       "80030000 00000000 00000000 00000063 80000005 00000009 0000000c"},
      {"congestion warning", kCtlCongestionWarning, false, 0, nullptr, 0,
       "80040000 00000000 00000000 00000063 00000000"},
      {"shutdown", kCtlShutdown, false, 0, nullptr, 0,
       "80050000 00000000 00000000 00000063 00000000"},
      {"ACK2", kCtlAck2, true, 0x11, nullptr, 0, "80060000 00000011 00000000 00000063 00000000"},
      {"drop request", kCtlDropRequest, true, 0x1FFFFFFE, words + 2, 8,
       "80070000 1ffffffe 00000000 00000063 0000000a 00000014"},
      {"peer error", kCtlPeerError, true, 4000, nullptr, 0,
       "80080000 00000fa0 00000000 00000063 00000000"},
      {"user-defined", kCtlUserDefined, true, 3, nullptr, 0,
       "7fff0003 00000000 00000000 00000063 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUdtPacket p;
    p.set_id(0x63);
    p.pack(c.type, c.has_info ? &c.info : nullptr, c.payload, c.size);
    std::string expected = c.wire;
    // The user-defined type carries its information, 3, in the low half of the first word and
    // leaves the second word 0. With the flag bit set that first word is ffff0003, so the row's
    // first eight characters are replaced and the rest is kept.
    if (c.type == kCtlUserDefined) expected = "ffff0003" + expected.substr(8);
    EXPECT_EQ(sent(p), expected);

    CUdtPacket r;
    const int n = received(expected, r);
    ASSERT_EQ(n, static_cast<int>(unhex(expected).size()) - kHeaderSize);
    EXPECT_EQ(r.flag(), 1);
    EXPECT_EQ(r.type(), c.type);
    EXPECT_EQ(r.id(), 0x63);
    if (c.payload) {
      // Compares in host order on both sides: the receive has converted the words, and the send
      // has restored the source array.
      EXPECT_EQ(std::memcmp(r.payload(), c.payload, static_cast<size_t>(c.size)), 0);
    }
  }
}

TEST_F(Wire, Ack2IsA20ByteDatagram) {
  CUdtPacket p;
  const int32_t ack = 0x7FFFFFFF;
  p.pack(kCtlAck2, &ack);
  // Without a payload, pack supplies one zero word, so the length is 4 and the datagram 16 + 4 =
  // 20 bytes.
  EXPECT_EQ(p.length(), 4);
  EXPECT_EQ(channel.sendto(sa(raw.addr()), p), 20);
  EXPECT_EQ(hex(raw.receive()), "80060000 7fffffff 00000000 00000000 00000000");
}

// Six bytes hold one whole word and a tail of two. The word is converted to big-endian, while the
// tail 05 06 travels as it lies in memory.
TEST_F(Wire, ControlPayloadConvertsWholeWordsOnly) {
  char six[6] = {1, 2, 3, 4, 5, 6};
  CUdtPacket p;
  p.pack(kCtlLossReport, nullptr, six, 6);
  // The expected text is built from the word's value, so it holds for either host byte order. On a
  // little-endian host the bytes 1 2 3 4 read as 0x04030201 and travel as 04030201.
  uint32_t first;
  std::memcpy(&first, six, 4);
  std::string expected =
      "80030000 00000000 00000000 00000000 " +
      hex({uint8_t(first >> 24), uint8_t(first >> 16), uint8_t(first >> 8), uint8_t(first)}) +
      " 0506";
  EXPECT_EQ(sent(p), expected);
  // The explicit length 6 compares all the bytes rather than relying on a terminator.
  EXPECT_EQ(std::string(six, 6), std::string("\1\2\3\4\5\6", 6));  // undone after the send

  CUdtPacket r;
  ASSERT_EQ(received("80030000 00000000 00000000 00000000 01020304 0506", r), 6);
  uint32_t w;
  std::memcpy(&w, r.payload(), 4);
  EXPECT_EQ(w, 0x01020304u);
  EXPECT_EQ(r.payload()[4], 5);
  EXPECT_EQ(r.payload()[5], 6);
}

// The plain record is twelve words, 48 bytes, and the extended one adds the four pair words for
// 64. Serializing leaves the words in host order, and the channel makes them big-endian as it does
// for other control payloads.
TEST_F(Wire, HandshakeRecordsInBothForms) {
  CHandshakeRecord hs;
  hs.m_version = 4;
  hs.m_sock_type = 1;
  hs.m_isn = 0x1234;
  hs.m_mss = 1000;
  hs.m_flow_window = 8192;
  hs.m_req_type = -1;
  hs.m_socket_id = 0x3FFFFFF0;
  hs.m_cookie = 0x55;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  inet_pton(AF_INET, "1.2.3.4", &peer.sin_addr);
  // The address bytes 1, 2, 3, 4 are read little-endian into the word 0x04030201, which then
  // travels big-endian as 04030201. An IPv4 address uses the first of the four words and the other
  // three stay 0.
  ip_to_words(reinterpret_cast<sockaddr*>(&peer), hs.m_peer_ip, AF_INET);
  hs.m_pair[0] = 0x11;
  hs.m_pair[1] = 0x22;
  hs.m_pair[2] = 0x33;
  hs.m_pair[3] = 0x44;

  const std::string fields =
      "00000004 00000001 00001234 000003e8 00002000 ffffffff 3ffffff0 00000055 04030201 00000000 "
      "00000000 00000000";
  char buf[64];
  // `size` passes the room in the buffer to serialize and is checked afterwards as the record's
  // length, so it is set anew before the extended form.
  int size = 48;
  ASSERT_EQ(hs.serialize(buf, size), 0);
  EXPECT_EQ(size, 48);
  CUdtPacket p;
  p.pack(kCtlHandshake, nullptr, buf, size);
  EXPECT_EQ(sent(p), "80000000 00000000 00000000 00000000 " + fields);

  size = 64;
  ASSERT_EQ(hs.serialize_extended(buf, size), 0);
  EXPECT_EQ(size, 64);
  // Packing the same packet again replaces its type and payload: the first word changes from
  // 80000000 to 80090000 for type 9.
  p.pack(kCtlPairedHandshake, nullptr, buf, size);
  const std::string extended = fields + " 00000011 00000022 00000033 00000044";
  EXPECT_EQ(sent(p), "80090000 00000000 00000000 00000000 " + extended);

  // The other side decodes what was sent, and finds 1.2.3.4 again.
  CUdtPacket r;
  ASSERT_EQ(received("80090000 00000000 00000000 00000000 " + extended, r), 64);
  CHandshakeRecord got;
  ASSERT_EQ(got.deserialize_extended(r.payload(), r.length()), 0);
  EXPECT_EQ(got.m_version, 4);
  EXPECT_EQ(got.m_req_type, -1);
  EXPECT_EQ(got.m_socket_id, 0x3FFFFFF0);
  EXPECT_EQ(got.m_pair[3], 0x44u);
  sockaddr_in back{};
  back.sin_port = htons(77);
  words_to_ip(reinterpret_cast<sockaddr*>(&back), got.m_peer_ip, AF_INET);
  char text[16];
  EXPECT_STREQ(format_ipv4(reinterpret_cast<sockaddr*>(&back), text), "1.2.3.4");
  EXPECT_EQ(ntohs(back.sin_port), 77);  // the port is not touched
}

// The log callback is a plain function pointer and cannot capture anything, so the lines are
// collected in a global.
std::vector<std::string> g_log_lines;
void keep_line(const char* line) { g_log_lines.emplace_back(line); }

// A batch mixing runs of equal-size data packets with a short one and a
// control packet, through each way of sending the kernel may refuse: every
// datagram arrives in order and byte order, the packets are back in host order,
// and each step down is logged once.
TEST_F(Wire, BatchedSendsKeepOrderAndBytesOnEveryFallback) {
  struct Case {
    // A bit mask of send paths to refuse. Nothing refused stays on segment offload, bit 0 steps
    // down to multiple sends, and bit 1 ends at single sends with one logged step.
    unsigned refused;
    platform::UdpSendPath path;
    int log_lines;
  };
  const Case cases[] = {{0, platform::UdpSendPath::kSegmentOffload, 0},
                        {1u << 0, platform::UdpSendPath::kMultiple, 1},
                        {1u << 1, platform::UdpSendPath::kSingle, 1}};
  // The callback is installed before callback mode is switched on, and at the end the mode goes
  // off before the callback is removed. Callback mode is therefore never active without a function
  // to call.
  zc::log::set_callback(&keep_line);
  zc::log::set_mode(zc::log::kModeCallback);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    g_log_lines.clear();
    // A new channel for each case, because the path in use is read from the channel and must not
    // carry over from the case before.
    CUdpChannel ch;
    sockaddr_in any = loopback();
    ch.open(sa(any));
    platform::set_refused_send_paths(c.refused);
    constexpr int kN = 9;
    char payloads[kN][100];
    CUdtPacket packets[kN];
    CUdtPacket* ps[kN];
    const sockaddr* to[kN];
    for (int i = 0; i < kN; ++i) {
      std::memset(payloads[i], 'a' + i, sizeof payloads[i]);
      packets[i].set_seq_no(0x100 + i);
      packets[i].set_msg_word(kMsgFirst | kMsgLast | 1);
      packets[i].set_id(7);
      // Packets 0 to 3 form a run of 100-byte payloads, packet 4 becomes a control packet, and
      // packet 6 has only 40 bytes. The batch thus has to cope with a change of kind and a change
      // of size.
      packets[i].set_payload(payloads[i], i == 6 ? 40 : 100);
      ps[i] = &packets[i];
      to[i] = sa(raw.addr());
    }
    int32_t loss = 0x55;
    // The second header word is the message word of a data packet but the additional information
    // of a control packet. The value from the loop is cleared because the expected datagram has 0
    // there.
    packets[4].set_msg_word(0);
    packets[4].pack(kCtlLossReport, nullptr, &loss, 4);
    packets[4].set_id(7);
    ASSERT_EQ(ch.sendto_batch(ps, to, kN), kN);
    for (int i = 0; i < kN; ++i) {
      const std::vector<uint8_t> d = raw.receive(1000);
      if (i == 4) {
        EXPECT_EQ(hex(d), "80030000 00000000 00000000 00000007 00000055") << i;
        continue;
      }
      ASSERT_EQ(d.size(), 16u + (i == 6 ? 40 : 100)) << i;
      EXPECT_EQ(d[2], 0x01) << i;  // sequence number 0x100 + i, big-endian
      EXPECT_EQ(d[3], i) << i;
      EXPECT_EQ(d[16], 'a' + i) << i;
      EXPECT_EQ(packets[i].seq_no(), 0x100 + i);  // host order again
    }
    EXPECT_EQ(packets[4].type(), kCtlLossReport);
    // Reads the payload as a host integer, which shows that its conversion was undone too.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(packets[4].payload()), 0x55);
    EXPECT_EQ(ch.send_path(), c.path);
    EXPECT_EQ(static_cast<int>(g_log_lines.size()), c.log_lines);
    // The refusal is set outside the channel object, so it is lifted here before anything else
    // sends.
    platform::set_refused_send_paths(0);
  }
  zc::log::set_mode(zc::log::kModeOff);
  zc::log::set_callback(nullptr);
  ASSERT_FALSE(g_log_lines.empty());
  EXPECT_NE(g_log_lines.back().find("udp channel: "), std::string::npos) << g_log_lines.back();
}

// One byte too few, 47 or 63, makes either form return -1. The buffer holds a full valid record
// when the short reads are tried, so the refusal depends on the length passed and not on the
// content.
TEST(HandshakeRecord, ShortBuffersFailAndLeaveTheRecordAlone) {
  CHandshakeRecord hs;
  hs.m_isn = 5;
  char buf[64] = {};
  int size = 47;
  EXPECT_EQ(hs.serialize(buf, size), -1);
  size = 63;
  EXPECT_EQ(hs.serialize_extended(buf, size), -1);

  CHandshakeRecord other;
  other.m_isn = 9;
  other.m_pair[0] = 7;
  size = 64;
  other.serialize_extended(buf, size);
  EXPECT_EQ(hs.deserialize(buf, 47), -1);
  EXPECT_EQ(hs.deserialize_extended(buf, 63), -1);
  EXPECT_EQ(hs.m_isn, 5);
  EXPECT_EQ(hs.m_pair[0], 0u);
  // The 48-byte form does not carry the pair words.
  EXPECT_EQ(hs.deserialize(buf, 64), 0);
  EXPECT_EQ(hs.m_isn, 9);
  EXPECT_EQ(hs.m_pair[0], 0u);
  EXPECT_EQ(hs.deserialize_extended(buf, 64), 0);
  EXPECT_EQ(hs.m_pair[0], 7u);
  EXPECT_FALSE(hs.has_pair_words());  // (w2, w3) is still (0, 0)
}

TEST_F(Wire, ShortAndOversizedDatagramsAreFailedReceives) {
  CUdtPacket r;
  // A bare 16-byte header is a valid receive with length 0, although our own keep-alive goes out
  // with an extra zero word.
  EXPECT_EQ(received("80010000 00000000 00000000 00000007", r), 0);
  EXPECT_EQ(r.length(), 0);
  EXPECT_EQ(r.type(), kCtlKeepAlive);

  // A 10-byte datagram, then one too large for the capacity, then a marker:
  // the first two are consumed as failed receives and the marker comes next.
  raw.send(channel_addr, unhex("80010000 00000000 0000"));
  // Five payload bytes against a capacity of 4. Its first word is 1 and the marker's is 2, so the
  // sequence number tells which datagram came through.
  raw.send(channel_addr, unhex("00000001 00000000 00000000 00000007 0102030405"));
  raw.send(channel_addr, unhex("00000002 00000000 00000000 00000007 0102"));
  int failed_with_length_minus_one = 0;
  for (int i = 0; i < 200; ++i) {
    // A failed receive leaves the length at -1, so the buffer and its capacity are given again
    // before each attempt.
    r.set_payload(buffer, 4);
    const int n = channel.recvfrom(reinterpret_cast<sockaddr*>(&from), r);
    if (n >= 0) {
      EXPECT_EQ(r.seq_no(), 2) << "a refused datagram came through";
      EXPECT_EQ(n, 2);
      break;
    }
    if (r.length() == -1) ++failed_with_length_minus_one;
  }
  // An empty wait also reports -1, so the count may exceed the two refused datagrams and only a
  // lower bound is checked.
  EXPECT_GE(failed_with_length_minus_one, 2);
}

// The bounded wait is what lets the retry loops of these tests end when a datagram never comes.
TEST_F(Wire, NothingPendingReturnsAfterTheBoundedWait) {
  CUdtPacket r;
  r.set_payload(buffer, sizeof(buffer));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.recvfrom(reinterpret_cast<sockaddr*>(&from), r), -1);
  EXPECT_EQ(r.length(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Channel, BindFailureIsSetupError1003) {
  CUdpChannel first;
  sockaddr_in a = loopback();
  first.open(sa(a));
  sockaddr_in bound{};
  // Asks for the address actually bound, so that the second channel tries exactly the port the
  // first one still holds.
  first.local_address(reinterpret_cast<sockaddr*>(&bound));
  CUdpChannel second;
  try {
    second.open(sa(bound));
    FAIL() << "a second bind to the same port succeeded";
  } catch (CUDTException& e) {
    EXPECT_EQ(e.code(), 1003);
    EXPECT_GT(e.sys_error(), 0);
    // rfind from position 0 is a starts-with test; the system's own error text follows the prefix
    // and may vary.
    EXPECT_EQ(std::string(e.message())
                  .rfind("Connection setup failure: unable to create/configure UDP socket: ", 0),
              0u);
  }
}

TEST(Channel, OpenWithoutAddressTakesAnEphemeralPort) {
  CUdpChannel c;
  c.open(nullptr);
  sockaddr_in a{};
  c.local_address(reinterpret_cast<sockaddr*>(&a));
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_NE(a.sin_port, 0);
}

// The code is major * 1000 + minor, so 5 and 4 give 5004, and an unknown pair such as 9 and 9
// still gets its number, 9009. With a system error the text has a platform-dependent tail, so only
// its start is compared.
TEST(Exception, CodesAndTexts) {
  struct Case {
    int major, minor, sys;
    int code;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, "Success"},
      {1, 3, 0, 1003, "Connection setup failure: unable to create/configure UDP socket"},
      {1, 0, EADDRINUSE, 1000, "Connection setup failure: "},  // then the system's own text
      {2, 1, 0, 2001, "Connection was broken"},
      {3, 1, 0, 3001, "System resource failure: unable to create new threads"},
      {5, 4, 0, 5004, "Operation not supported: Invalid socket ID"},
      {6, 3, 0, 6003, "Non-blocking call failure"},
      {9, 9, 0, 9009, "Unknown error"},
  };
  for (const Case& c : cases) {
    CUDTException e(c.major, c.minor, c.sys);
    EXPECT_EQ(e.code(), c.code);
    const std::string text = e.message();
    if (c.sys)
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    else
      EXPECT_EQ(text, c.text);
  }
  CUDTException e(6, 2, 11);
  e.clear();
  EXPECT_EQ(e.code(), 0);
  EXPECT_STREQ(e.message(), "Success");
}

TEST(Packet, CloneOwnsItsPayload) {
  char data[4] = {1, 2, 3, 4};
  CUdtPacket p;
  p.set_id(5);
  p.pack(kCtlHandshake, nullptr, data, 4);
  auto c = p.clone();
  // Changing the source after cloning shows that the clone holds its own bytes.
  data[0] = 9;
  EXPECT_EQ(c->payload()[0], 1);
  EXPECT_EQ(c->length(), 4);
  EXPECT_EQ(c->id(), 5);
  EXPECT_NE(c->payload(), p.payload());

  char small[2];
  CUdtPacket dst;
  dst.set_payload(small, 2);
  // copy_from needs room in the destination: 4 bytes do not fit the 2 set here, and it reports
  // false.
  EXPECT_FALSE(dst.copy_from(*c));
}

// Checks the sizes around each limit. An ACK passes with 4 bytes (light) or 16, but 8 is neither
// form. A loss report needs some payload, and a keep-alive needs none.
TEST(Packet, ShortControlPayloadsAreRecognised) {
  struct Case {
    int type, size;
    bool ok;
  } cases[] = {{kCtlHandshake, 47, false},
               {kCtlHandshake, 48, true},
               {kCtlPairedHandshake, 63, false},
               {kCtlPairedHandshake, 64, true},
               {kCtlAck, 4, true},
               {kCtlAck, 8, false},
               {kCtlAck, 16, true},
               {kCtlLossReport, 0, false},
               {kCtlDropRequest, 4, false},
               {kCtlKeepAlive, 0, true}};
  char buf[64] = {};
  for (const Case& c : cases) {
    CUdtPacket p;
    p.pack(kCtlHandshake, nullptr, buf, c.size);
    // The type is written straight into the header, so the payload keeps exactly the size from the
    // table. An ACK, type 2, gives 0x80020000.
    p.m_header[0] = 0x80000000u | static_cast<uint32_t>(c.type) << 16;
    EXPECT_EQ(control_payload_ok(p), c.ok) << c.type << "/" << c.size;
  }
}

TEST(PeerIp, AddressesCompareByPortAndBytes) {
  sockaddr_in a = loopback(1000), b = loopback(1000), c = loopback(1001);
  EXPECT_TRUE(same_address(sa(a), sa(b), AF_INET));
  EXPECT_FALSE(same_address(sa(a), sa(c), AF_INET));
  b.sin_addr.s_addr = htonl(0x7F000002);
  EXPECT_FALSE(same_address(sa(a), sa(b), AF_INET));

  sockaddr_in6 x{}, y{};
  x.sin6_family = y.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1:2", &x.sin6_addr);
  uint32_t ip[4];
  ip_to_words(reinterpret_cast<sockaddr*>(&x), ip, AF_INET6);
  EXPECT_EQ(ip[0], 0xB80D0120u);  // bytes 20 01 0d b8 read little-endian
  // words_to_ip leaves the port alone, so both ports are still 0 and the addresses match until the
  // port is changed below.
  words_to_ip(reinterpret_cast<sockaddr*>(&y), ip, AF_INET6);
  EXPECT_TRUE(
      same_address(reinterpret_cast<sockaddr*>(&x), reinterpret_cast<sockaddr*>(&y), AF_INET6));
  y.sin6_port = htons(1);
  EXPECT_FALSE(
      same_address(reinterpret_cast<sockaddr*>(&x), reinterpret_cast<sockaddr*>(&y), AF_INET6));
}

// Sequence numbers have 31 bits, so 0x7FFFFFFF is followed by 0 and comparisons take the shorter
// way round: 0 counts as later than 0x7FFFFFFF.
TEST(SeqNumbers, ArithmeticAcrossTheWrap) {
  EXPECT_GT(seq_compare(0, 0x7FFFFFFF), 0);
  EXPECT_LT(seq_compare(0x7FFFFFFF, 0), 0);
  EXPECT_EQ(seq_compare(5, 3), 2);
  EXPECT_EQ(seq_compare(3, 3), 0);
  EXPECT_EQ(seq_offset(0x7FFFFFFF, 0), 1);
  EXPECT_EQ(seq_offset(0, 0x7FFFFFFF), -1);
  EXPECT_EQ(seq_offset(10, 4), -6);
  // 0x10 steps reach the wrap to 0 and 0x10 more reach the target, 0x20 in all.
  EXPECT_EQ(seq_offset(0x7FFFFFF0, 0x10), 0x20);
  EXPECT_EQ(seq_next(0x7FFFFFFF), 0);
  EXPECT_EQ(seq_prev(0), 0x7FFFFFFF);
  EXPECT_EQ(seq_next(0x7FFFFFFE, 3), 1);
  // seq_count includes both ends: 0x7FFFFFFE, 0x7FFFFFFF, 0 and 1 make 4.
  EXPECT_EQ(seq_count(0x7FFFFFFE, 1), 4);
  EXPECT_EQ(seq_count(3, 3), 1);
  EXPECT_EQ(seq_count(3, 7), 5);
  EXPECT_EQ(ack_next(0x7FFFFFFF), 0);
  EXPECT_EQ(msg_next(1), 2);
  // Message numbers wrap to 1 and not to 0, and earlier than sequence numbers do.
  EXPECT_EQ(msg_next(0x1FFFFFFE), 1);
}

}  // namespace
}  // namespace zc::transport
