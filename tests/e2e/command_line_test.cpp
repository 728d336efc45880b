// Every shipped program and script keeps one command-line convention: -h/--help
// prints the usage on standard output (exit 0), --version the project
// version, and a fault one line naming it, then the usage, on standard error
// (exit 2). Scripts check their arguments before they build or start anything.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zc::testing {
namespace {

// Builds a table of command lines with the result each must give, starts each one as a child
// process and compares the outcome. cases() fills the table: four common checks per program and
// script, then single faults of individual ones. The test suite takes one Case at a time, run()
// turns its argv into an Outcome with the exit code and both streams, and the test body checks
// these against the row. Rows share no state, so a new check is normally just a new row with a
// unique name.
struct Outcome {
  int exit = -1;
  std::string out, err;
};

// Without a newline find gives npos, so the whole string comes back; an empty stream gives "".
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Runs argv with standard input at its end; `stop_after_line`: SIGTERM once
// standard output has a whole line (for a program that runs until stopped).
Outcome run(const std::vector<std::string>& argv, bool stop_after_line = false) {
  ChildPipes pipes;
  Outcome r;
  const pid_t pid = spawn_child(argv, pipes, true, true);
  // The exit of -1 set in Outcome stays, and no case expects it, so a failed start fails the test.
  if (pid <= 0) return r;
  close(pipes.in);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool out_open = true, err_open = true, stopped = false;
  // Both streams are read in one loop, so a child that fills one pipe is not blocked while the
  // test waits on the other. The loop ends when both have ended or after 20 s.
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    // poll ignores an entry with a negative descriptor and reports no events for it, which is how
    // a finished stream drops out. The 200 ms timeout brings a silent child back to the deadline
    // check.
    pollfd p[2] = {{out_open ? pipes.out : -1, POLLIN, 0}, {err_open ? pipes.err : -1, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: a closed pipe with nothing left may report only that, and the read
      // below must see the end of file to mark the stream as ended.
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
    // `stopped` keeps the signal to one. Reading then goes on, so output written during the
    // shutdown is still collected.
    if (stop_after_line && !stopped && r.out.find('\n') != std::string::npos) {
      kill(pid, SIGTERM);
      stopped = true;
    }
  }
  // A stream still open here means the deadline passed. Without the kill, waitpid below could
  // block for as long as the child runs.
  if (out_open || err_open) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipes.out);
  close(pipes.err);
  // Death by signal maps to 128 plus its number, as shells report it: SIGKILL gives 128 + 9 = 137,
  // an unhandled SIGTERM 143. Neither matches an expected 0 or 2.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// One row of the table. An `exit` of 2 also makes the test look for the usage after the first
// line.
struct Case {
  std::string name;
  std::vector<std::string> argv;
  int exit;
  bool on_stdout;          // where the first line goes (the other stream stays empty)
  std::string first_line;  // its beginning
  bool stop_after_line = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; a
// failure then shows the name of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string script(const char* path) { return std::string(ZC_SOURCE_DIR) + "/" + path; }

std::vector<Case> cases() {
  const std::string v = ZC_VERSION;
  std::vector<Case> c;
  struct Tool {
    const char* name;
    const char* bin;
  };
  for (const Tool& t : {Tool{"zelkora_host", ZC_HOST_BIN}, Tool{"zudt", ZC_ZUDT_BIN},
                        Tool{"zelkora_cloud", ZC_CLOUD_BIN}, Tool{"zelkora_echo", ZC_ECHO_BIN},
                        Tool{"zelkora_probe", ZC_PROBE_BIN}}) {
    // The messages carry the file name of the binary, which may hold a hyphen, while Tool::name
    // goes into the test name, where only letters, digits and underscores are allowed.
    std::string program = t.bin;
    program = program.substr(program.rfind('/') + 1);
    c.push_back({"help", {t.bin, "--help"}, 0, true, "usage:"});
    c.push_back({"h", {t.bin, "-h"}, 0, true, "usage:"});
    c.push_back({"version", {t.bin, "--version"}, 0, true, program + " " + v});
    c.push_back({"bad_flag", {t.bin, "--bogus"}, 2, false, program + ": unknown "});
    // Prefixes the four rows just added: in the first pass i runs from 0 to 3 and "help" becomes
    // "zelkora_host_help". The 4 must match the number of push_back calls above, or names stay
    // bare and collide.
    for (size_t i = c.size() - 4; i < c.size(); ++i)
      c[i].name = std::string(t.name) + "_" + c[i].name;
  }
  c.push_back(
      {"zelkora_host_no_args", {ZC_HOST_BIN}, 2, false, "zelkora-host: --data-dir is required"});
  c.push_back({"zelkora_host_bad_value",
               {ZC_HOST_BIN, "--data-dir", "d", "--client-type", "x"},
               2,
               false,
               "zelkora-host: --client-type x is not a number"});
  c.push_back({"zudt_no_args", {ZC_ZUDT_BIN}, 2, false, "zudt: no command"});
  c.push_back({"zudt_missing_value",
               {ZC_ZUDT_BIN, "send", "127.0.0.1", "9", "--bytes"},
               2,
               false,
               "zudt: --bytes needs a value"});
  // A valued option the parser must know, or it reads as unknown.
  c.push_back({"zudt_bad_cc",
               {ZC_ZUDT_BIN, "send", "127.0.0.1", "9", "--cc", "fast"},
               2,
               false,
               "zudt: bad value for --cc: fast"});
  c.push_back({"zudt_rendezvous_port_0",
               {ZC_ZUDT_BIN, "rendezvous", "--local-port", "0", "--peers", "127.0.0.1:9", "--pair",
                "1,2,3,4", "--recv"},
               2,
               false,
               "zudt: rendezvous needs --local-port P (not 0)"});
  c.push_back({"zudt_serve_without_key",
               {ZC_ZUDT_BIN, "serve", "--port", "9000", "--recv"},
               2,
               false,
               "zudt: serve needs --key K"});
  c.push_back({"zudt_connect_bad_address",
               {ZC_ZUDT_BIN, "connect", "nowhere", "--key", "k", "--recv"},
               2,
               false,
               "zudt: connect: nowhere is not HOST:PORT"});
  c.push_back({"zelkora_cloud_no_args",
               {ZC_CLOUD_BIN},
               2,
               false,
               "zelkora-cloud: --accounts FILE is required"});
  // The value is a number but lies above 65535, the highest port, so a check for digits alone
  // would let it through.
  c.push_back({"zelkora_cloud_bad_port",
               {ZC_CLOUD_BIN, "--ts-port", "70000"},
               2,
               false,
               "zelkora-cloud: --ts-port: \"70000\" is not a port"});
  // The one row that sets stop_after_line: without arguments the program keeps running, so it gets
  // SIGTERM after its first line and must still exit with 0.
  c.push_back({"zelkora_echo_no_args_listens", {ZC_ECHO_BIN}, 0, true, "event=listening", true});
  // Starts with a digit on purpose: a conversion that stops at the first other character would
  // read 7 and accept it.
  c.push_back({"zelkora_echo_bad_port",
               {ZC_ECHO_BIN, "--port", "7x"},
               2,
               false,
               "zelkora-echo: --port 7x is not a port"});
  c.push_back(
      {"zelkora_probe_no_args", {ZC_PROBE_BIN}, 2, false, "zelkora-probe: --port is required"});
  c.push_back({"zelkora_probe_bad_value",
               {ZC_PROBE_BIN, "--port", "1", "--pings", "-3"},
               2,
               false,
               "zelkora-probe: --pings -3 is not a number"});

  // Scripts: none of these may build, install or start anything.
  struct Script {
    const char* name;
    const char* path;
  };
  for (const Script& s :
       {Script{"demo", "scripts/demo"}, Script{"test", "scripts/test"},
        Script{"setup", "scripts/setup"}, Script{"fuzz", "scripts/fuzz"},
        Script{"windows", "scripts/windows"}, Script{"pair_run", "bench/pair_run"},
        Script{"rate_tracking", "bench/rate_tracking"},
        Script{"relay_throughput", "bench/relay_throughput"},
        Script{"transport_lab", "bench/transport_lab"},
        Script{"transport_throughput", "bench/transport_throughput"},
        Script{"tunnel_throughput", "bench/tunnel_throughput"},
        Script{"host_tunnels", "bench/host_tunnels"}, Script{"demo_tunnel", "bench/demo_tunnel"},
        Script{"package_check", "scripts/package-check"}}) {
    const std::string bin = script(s.path);
    // The script is started by its path under ZC_SOURCE_DIR but must call itself by the short one,
    // such as "usage: scripts/demo".
    c.push_back({"help", {bin, "--help"}, 0, true, "usage: " + std::string(s.path)});
    c.push_back({"h", {bin, "-h"}, 0, true, "usage: " + std::string(s.path)});
    c.push_back({"version", {bin, "--version"}, 0, true, std::string(s.path) + " " + v});
    c.push_back(
        {"bad_flag", {bin, "--bogus"}, 2, false, std::string(s.path) + ": unknown option --bogus"});
    for (size_t i = c.size() - 4; i < c.size(); ++i)
      c[i].name = std::string("script_") + s.name + "_" + c[i].name;
  }
  c.push_back({"script_demo_bin_without_value",
               {script("scripts/demo"), "--bin"},
               2,
               false,
               "scripts/demo: --bin needs a value"});
  c.push_back({"script_demo_bytes_not_a_number",
               {script("scripts/demo"), "--bytes", "abc"},
               2,
               false,
               "scripts/demo: --bytes \"abc\" is not a whole number"});
  c.push_back({"script_demo_bin_not_built",
               {script("scripts/demo"), "--bin", "/nonexistent"},
               2,
               false,
               "scripts/demo: /nonexistent/zelkora-cloud/zelkora-cloud is missing"});
  c.push_back({"script_fuzz_seconds_not_a_number",
               {script("scripts/fuzz"), "abc"},
               2,
               false,
               "scripts/fuzz: SECONDS \"abc\" is not a whole number"});
  // The seconds are valid here, so the target name is the only fault left to report.
  c.push_back({"script_fuzz_unknown_target",
               {script("scripts/fuzz"), "5", "nosuch_fuzz"},
               2,
               false,
               "scripts/fuzz: no fuzz target nosuch_fuzz"});
  c.push_back({"script_bench_too_many",
               {script("bench/tunnel_throughput"), "a", "1", "2", "3"},
               2,
               false,
               "bench/tunnel_throughput: too many arguments"});
  return c;
}

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, StreamExitAndFirstLine) {
  const Case& c = GetParam();
  const Outcome r = run(c.argv, c.stop_after_line);
  EXPECT_EQ(r.exit, c.exit) << "stdout:\n" << r.out << "stderr:\n" << r.err;
  const std::string& shown = c.on_stdout ? r.out : r.err;
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line is free.
  EXPECT_EQ(first_line(shown).rfind(c.first_line, 0), 0u)
      << "first line: " << first_line(shown) << "\nwanted: " << c.first_line;
  const std::string& other = c.on_stdout ? r.err : r.out;
  // Even a stray warning on the stream not in use fails the case.
  EXPECT_EQ(other, "") << "the other stream";
  // A fault names itself in one line, then the usage follows.
  if (c.exit == 2) {
    const size_t nl = r.err.find('\n');
    // Must stop the test here: with npos, nl + 1 would wrap to 0 and the next check would look at
    // the first line instead of the second.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.err.compare(nl + 1, 6, "usage:"), 0) << r.err;
  }
}

// The name of the row ends the test name, as in
// Programs/CommandLineTest.StreamExitAndFirstLine/zudt_help, so one case can be picked with a
// filter. GoogleTest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Programs, CommandLineTest, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace zc::testing
