// zudt as a user meets it: serve/connect pairs move a file like two netcats,
// and a wait says what it waits for when a person is watching.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "store/temp_dir.h"

namespace zc::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A free UDP port on loopback, as the kernel hands one out.
int free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Done {
  int exit = -1;
  std::string out, err;
};

// Waits for the child within `seconds`, collecting both streams.
Done finish(pid_t pid, int out, int err, int seconds) {
  Done d;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  bool o = true, e = true;
  while ((o || e) && Clock::now() < deadline) {
    pollfd p[2] = {{o ? out : -1, POLLIN, 0}, {e ? err : -1, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0)
        (i == 0 ? o : e) = false;
      else
        (i == 0 ? d.out : d.err).append(buf, static_cast<size_t>(n));
    }
  }
  if (o || e) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  close(err);
  d.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return d;
}

Done run_zudt(const std::vector<std::string>& args, int seconds) {
  std::vector<std::string> argv = {ZC_ZUDT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildPipes pipes;
  const pid_t pid = spawn_child(argv, pipes, false, true);
  return finish(pid, pipes.out, pipes.err, seconds);
}

std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t end = line.find_first_of(" \n", at);
  return line.substr(at + key.size() + 1, end - at - key.size() - 1);
}

class ZudtServe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 gen(7);
    std::string data(3 << 20, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(dir_.path() + "in.bin", std::ios::binary) << data;
    data_ = data;
  }
  std::string read_out() {
    std::ifstream in(dir_.path() + "out.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // serve in the background; connect after `delay`.
  void move_file(std::chrono::seconds delay) {
    const std::string port = std::to_string(free_udp_port());
    ChildPipes serve_pipes;
    const pid_t serve = spawn_child(
        {ZC_ZUDT_BIN, "serve", "--port", port, "--key", "k-27", "--out", dir_.path() + "out.bin"},
        serve_pipes, false, true);
    ASSERT_GT(serve, 0);
    std::this_thread::sleep_for(delay);
    const Done client = run_zudt(
        {"connect", "127.0.0.1:" + port, "--key", "k-27", "--in", dir_.path() + "in.bin"}, 40);
    const Done server = finish(serve, serve_pipes.out, serve_pipes.err, 20);
    EXPECT_EQ(client.exit, 0) << client.err;
    EXPECT_EQ(server.exit, 0) << server.err;
    EXPECT_EQ(field(server.out, "complete"), "1") << server.out;
    EXPECT_EQ(field(server.out, "crc32c"), field(client.out, "crc32c"));
    EXPECT_EQ(field(client.out, "peer"), "127.0.0.1:" + port);
    EXPECT_TRUE(read_out() == data_) << "the file arrived changed";
  }

  test::TempDir dir_;
  std::string data_;
};

TEST_F(ZudtServe, ConnectWithTheSameKeyMovesAFile) { move_file(std::chrono::seconds(1)); }

// serve re-arms after the transport's 30 s rendezvous deadline: a connect
// that comes later still finds it.
TEST_F(ZudtServe, WaitsPastTheRendezvousDeadline) { move_file(std::chrono::seconds(33)); }

// A different key derives other pair words: the two never meet, and connect
// ends with its documented message.
TEST_F(ZudtServe, ADifferentKeyDoesNotMeet) {
  const std::string port = std::to_string(free_udp_port());
  ChildPipes serve_pipes;
  const pid_t serve = spawn_child(
      {ZC_ZUDT_BIN, "serve", "--port", port, "--key", "right", "--recv"}, serve_pipes, false, true);
  ASSERT_GT(serve, 0);
  const Done client =
      run_zudt({"connect", "127.0.0.1:" + port, "--key", "wrong", "--send-bytes", "1000"}, 45);
  kill(serve, SIGTERM);
  const Done server = finish(serve, serve_pipes.out, serve_pipes.err, 10);
  EXPECT_EQ(client.exit, 1);
  EXPECT_NE(client.err.find("connect did not meet a zudt serve at 127.0.0.1:" + port),
            std::string::npos)
      << client.err;
  EXPECT_EQ(server.out, "") << "serve met a connect with another key";
}

// With standard error on a terminal a wait reports once a second, then ends
// with its message; on a pipe (a log) it stays quiet.
TEST(ZudtWait, ReportsProgressOnATerminalOnly) {
  const std::string port = std::to_string(free_udp_port());
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
    dup2(tty, 2);
    dup2(out[1], 1);
    execl(ZC_ZUDT_BIN, ZC_ZUDT_BIN, "send", "127.0.0.1", port.c_str(), "--bytes", "10",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const Done tty = finish(pid, out[0], master, 20);
  EXPECT_EQ(tty.exit, 1);
  EXPECT_NE(tty.err.find("waiting for 127.0.0.1:" + port + " to answer (1 s of 6)"),
            std::string::npos)
      << tty.err;
  EXPECT_NE(tty.err.find("(5 s of 6)"), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("zudt: 127.0.0.1:" + port + " did not answer"), std::string::npos)
      << tty.err;

  const Done piped = run_zudt({"send", "127.0.0.1", port, "--bytes", "10"}, 20);
  EXPECT_EQ(piped.exit, 1);
  EXPECT_EQ(piped.err.find("waiting for"), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("did not answer"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace zc::testing
