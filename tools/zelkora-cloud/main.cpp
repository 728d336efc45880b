// zelkora-cloud: the development cloud (dispatcher, cloud servers, transfer
// server and control port) in one process.
#include <signal.h>
#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts.h"
#include "asio.h"
#include "cloud_core.h"
#include "control.h"
#include "control_port.h"
#include "options.h"
#include "state_store.h"
#include "tools/common/cli.h"
#include "ts_core.h"
#include "ts_server.h"
#include "udt_server.h"

using namespace zc::devcloud;

namespace {

// A steady clock for measuring intervals: it does not jump when the system time is set, and its
// values mean nothing as dates.
uint64_t mono_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t unix_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// QR codes and relay keys must not be guessable: the kernel's generator.
uint64_t random_u64() {
  uint64_t v = 0;
  // A failed or short call is repeated, so a partly filled value is not returned. With flags 0 the
  // call waits until the kernel's generator is ready.
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "zelkora-cloud: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int r = zc::tools::help_or_version(argc, argv, "zelkora-cloud", usage()); r >= 0)
    return r;
  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Options opt;
  std::string error;
  if (!parse_options(argc, argv, opt, error)) {
    if (error == "help") {
      std::fputs(usage(), stdout);
      return 0;
    }
    return zc::tools::usage_error("zelkora-cloud", error.c_str(), usage());
  }
  AccountsFile accounts;
  if (!load_accounts(opt.accounts, accounts, error)) return fail(opt.accounts + ": " + error);
  std::unique_ptr<StateStore> store;
  if (!opt.state_dir.empty()) {
    store = std::make_unique<StateStore>(opt.state_dir);
    if (!store->open()) return fail("cannot create state directory " + opt.state_dir);
  }

  CloudCore core(std::move(accounts), CoreConfig{}, CoreClock{mono_ms, unix_ms, random_u64},
                 store.get());
  TsCore ts_core(TsHooks{[&core](uint32_t uid, uint64_t mid, uint16_t ct) {
                           return core.machine_online(uid, mid, ct);
                         },
                         mono_ms, random_u64});

  UdtServer udt(core);
  std::vector<Endpoint> endpoints{{Role::kDispatcher, 0, opt.dispatcher_port}};
  for (size_t i = 0; i < opt.server_ports.size(); ++i) {
    endpoints.push_back({Role::kServer, static_cast<int>(i), opt.server_ports[i]});
  }
  if (!udt.bind(opt.listen, endpoints, error)) return fail(error);

  boost::asio::io_context io;
  TsServer ts(io, ts_core);
  if (!ts.start(opt.listen, opt.ts_port, error)) return fail(error);
  Control control(core, ts_core, [&udt](Role role, int server, bool on) {
    udt.ignore_handshakes(role, server, on);
  });
  ControlPort control_port(
      io,
      [&](const std::string& line) {
        std::string reply = control.execute(line);
        ts.flush_outbox();
        return reply;
      },
      [&ts] {
        return ts.shed_oldest_unauthenticated("connection before login (out of descriptors)");
      });
  if (!control_port.start(opt.control_port, error)) return fail(error);

  std::vector<zc::protocol::cloud_side::ServerEntry> servers;
  std::string server_text;
  for (size_t i = 1; i < endpoints.size(); ++i) {
    servers.push_back({opt.advertise, udt.port(i)});
    server_text += (i > 1 ? "," : "") + opt.advertise + ":" + std::to_string(udt.port(i));
  }
  core.set_endpoints(servers, opt.advertise, ts.port());
  udt.launch();
  std::thread io_thread([&io] {
    auto guard = boost::asio::make_work_guard(io);
    io.run();
  });

  std::printf("ready dispatcher=%s:%u servers=%s ts=%s:%u control=127.0.0.1:%u\n",
              opt.advertise.c_str(), udt.port(0), server_text.c_str(), opt.advertise.c_str(),
              ts.port(), control_port.port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  boost::asio::post(io, [&] {
    control_port.stop();
    ts.stop();
    io.stop();
  });
  io_thread.join();
  udt.stop();
  std::fprintf(stderr, "zelkora-cloud: stopped on signal %d\n", sig);
  return 0;
}
