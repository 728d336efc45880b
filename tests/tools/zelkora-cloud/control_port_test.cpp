// The control port's session limits, on a real loopback listener with short
// limits so the test runs in well under a second.
#include "control_port.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace zc::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class ControlPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::make_unique<devcloud::ControlPort>(
        io_, [](const std::string& line) { return "ok " + line; }, [] { return false; },
        devcloud::ControlPort::Limits{2, 300ms, 50ms});
    std::string error;
    ASSERT_TRUE(port_->start(0, error)) << error;
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    asio::post(io_, [this] {
      port_->stop();
      io_.stop();
    });
    thread_.join();
  }
  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect({asio::ip::address_v4::loopback(), port_->port()});
    return s;
  }
  // The reply line, or "" when the server closed the session.
  static std::string ask(tcp::socket& s, const std::string& line) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(line + "\n"), ec);
    if (ec || !readable(s)) return "";
    asio::streambuf buf;
    const size_t n = asio::read_until(s, buf, '\n', ec);
    if (ec) return "";
    std::string out(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
    return out;
  }
  // Bounds every read: a session the server forgot to close fails the test instead of hanging.
  static bool readable(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    return poll(&p, 1, 2000) > 0;
  }
  static bool closed_by_server(tcp::socket& s) {
    if (!readable(s)) return false;
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::io_context io_, client_io_;
  std::unique_ptr<devcloud::ControlPort> port_;
  std::thread thread_;
};

TEST_F(ControlPortTest, BeyondTheCapTheOldestSessionMakesRoom) {
  auto a = connect();
  auto b = connect();
  EXPECT_EQ(ask(b, "x"), "ok x");
  auto c = connect();
  EXPECT_EQ(ask(c, "y"), "ok y");
  EXPECT_TRUE(closed_by_server(a));
  EXPECT_EQ(ask(b, "z"), "ok z");
}

TEST_F(ControlPortTest, IdleSessionsAreClosedAndActiveOnesKept) {
  auto idle = connect();
  auto active = connect();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(ask(active, "ping"), "ok ping") << i;  // each line restarts its limit
  }
  EXPECT_TRUE(closed_by_server(idle));
}

}  // namespace
}  // namespace zc::testing
