/*
 * Runs one logged-in session of the connection library and reports it as lines of key=value fields
 * on standard output. The thread that calls run() takes jobs from a queue (log in, log in again,
 * log off, stop), while three helper threads read commands, poll the library for changes and wait
 * for a stop request. The helpers queue session changes as jobs, so that logins and logoffs follow
 * one another on one thread, but they call stop_login themselves to cut a login short. Setting
 * quit_ ends every loop; run() then joins the helpers before it finalises the library they call
 * into.
 */
#include "tools/zelkora-host/host.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/console_input.h"
#include "platform/environment.h"
#include "platform/local_addresses.h"
#include "platform/named_event.h"
#include "platform/stop_request.h"
#include "tools/zelkora-host/line_splitter.h"
#include "tools/zelkora-host/names.h"
#include "tools/zelkora-host/peer_log.h"
#include "tools/zelkora-host/tunnel_commands.h"
#include "zelkoraconn.h"

namespace zc::host {

namespace {

// Pause between two snapshots of the library's state; a change that comes and goes within it can
// pass unreported.
constexpr int kWatchStepMs = 150;
// Also bounds how long the command and stop threads take to notice quit_.
constexpr int kInputPollMs = 100;
constexpr int kReloginFirstMs = 1000;
constexpr int kReloginMaxMs = 30000;
constexpr const char* kChangeEventName = "Zelkora_Server_Side_Application_Changed";

// Held for a whole line, because the helper threads, the library's callbacks and run() may print
// at the same time.
std::mutex g_print_lock;

std::string hex_id(uint64_t id) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(id));
  return b;
}

// Base 0 lets the prefix choose the radix: "0x1f", "31" and "037" all give 31. Text left over
// after the number, as in "12z", makes it fail, and `out` may then already have been changed.
bool parse_id(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 0);
  return end && *end == '\0';
}

// "status=N status_name=S last_error=E last_error_name=X" of the session now.
std::string state_fields() {
  const int status = get_zelkora_status();
  const int error = zelkora_last_error();
  return "status=" + std::to_string(status) + " status_name=" + status_name(status) +
         " last_error=" + std::to_string(error) + " last_error_name=" + error_name(error);
}

void on_verify(uint8_t result) { print_line("event=verify result=" + std::to_string(result)); }

void on_new_machine(const char* finger, const char* name) {
  // A null pointer is printed as an empty field.
  print_line("event=new-machine finger=" + token(finger ? finger : "") +
             " name=" + token(name ? name : ""));
}

}  // namespace

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed line by line, so that a program reading through a pipe sees an event when it happens
  // and not when the buffer fills.
  std::fflush(stdout);
}

// Keeps a value in one field of a space-separated line: "My PC" becomes "My%20PC", and '%' itself
// becomes "%25", so the text can be recovered exactly.
std::string token(const std::string& text) {
  std::string out;
  // Unsigned matters: as negative chars, bytes from 0x80 up would pass the `<= ' '` test and UTF-8
  // names would be escaped.
  for (const unsigned char c : text) {
    if (c <= ' ' || c == '%' || c == 0x7F) {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int Host::run() {
  // Before the library starts its threads, so that SIGINT/SIGTERM reach only stop_loop.
  platform::capture_stop_request();
  // Done before the threads below exist, since changing the environment is not safe while another
  // thread reads it.
  if (!opt_.cloud.empty()) platform::set_environment("ZELKORA_CLOUD", opt_.cloud.c_str());
  install_peer_log(opt_.debug_mode);
  initialize_zelkoraconn(opt_.data_dir.c_str(), static_cast<uint16_t>(opt_.client_type),
                         opt_.local_port);
  // A negative rdp_port leaves the library's own setting alone.
  if (opt_.rdp_port >= 0) set_zelkora_port(static_cast<uint16_t>(opt_.rdp_port));
  set_callback_new_rdp_conn(on_new_machine);
  // The helpers start before the first login, so that a command or a signal can interrupt it while
  // it blocks.
  std::thread commands([this] { command_loop(); });
  std::thread watch([this] { watch_loop(); });
  std::thread stopper([this] { stop_loop(); });
  int exit_status = 0;
  // A login cut short by a stop request is no failure: the exit status stays 0 and the loop below
  // picks up the queued kStop.
  if (!login() && !stop_requested_) {
    const int status = get_zelkora_status();
    const int error = zelkora_last_error();
    std::fprintf(stderr, "zelkora-host: login failed status=%s last_error=%s\n",
                 with_name(status, status_name(status)).c_str(),
                 with_name(error, error_name(error)).c_str());
    if (opt_.relogin) {
      schedule_relogin();
    } else {
      exit_status = 1;
      quit_ = true;
    }
  }
  while (!quit_) {
    std::unique_lock<std::mutex> lock(jobs_lock_);
    // The timeout is needed as well as the predicate: schedule_relogin sets a due time without
    // notifying, so a new attempt starts up to about 200 ms late.
    jobs_cv_.wait_for(lock, std::chrono::milliseconds(200),
                      [this] { return !jobs_.empty() || quit_; });
    if (relogin_due_ && std::chrono::steady_clock::now() >= relogin_at_) {
      // Cleared as the job is queued, so that one schedule gives one attempt.
      relogin_due_ = false;
      jobs_.push_back(Job::kRelogin);
    }
    if (jobs_.empty()) continue;
    const Job job = jobs_.front();
    jobs_.pop_front();
    // Released before the job runs: a login can block for long while other threads push, and
    // schedule_relogin takes this same non-recursive lock.
    lock.unlock();
    // The result is ignored: a login asked for by command is not retried when it fails.
    if (job == Job::kLogin) {
      login();
    } else if (job == Job::kRelogin) {
      // A stop request cancels the attempts still due.
      if (!stop_requested_ && !login() && !stop_requested_) schedule_relogin();
    } else if (job == Job::kStop) {
      // Logging off closes the tunnels; finalising below stops the rest.
      logoff_cloud();
      print_line("event=logoff status=" + std::to_string(get_zelkora_status()));
      quit_ = true;
    } else {
      // kLogoff ends the session but not the host, which goes on taking commands.
      logoff_cloud();
      print_line("event=logoff status=" + std::to_string(get_zelkora_status()));
    }
  }
  // Each helper polls quit_, so these joins end soon. They must come before finalising, as the
  // helpers call the library until they return.
  watch.join();
  commands.join();
  stopper.join();
  finalize_zelkoraconn();
  std::fflush(stdout);
  return exit_status;
}

// Logs in with the credentials the mode selects, prints the outcome and, on success, posts the
// address list. It blocks until the library answers or stop_login is called.
bool Host::login() {
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t extra[2] = {0, 0};
  uint8_t ok = 0;
  const uint8_t remember = opt_.remember ? 1 : 0;
  switch (opt_.mode()) {
    case 0:
      ok = login_cloud(opt_.user.c_str(), opt_.password.c_str(), opt_.finger.c_str(),
                       opt_.name.c_str(), 0, remember, extra);
      break;
    case 1:
      ok = login_cloud(opt_.code_id.c_str(), opt_.code.c_str(), opt_.finger.c_str(),
                       opt_.name.c_str(), 1, remember, extra);
      break;
    default: {
      uint32_t qr_id = 0;
      char code[41] = {};
      const int r = request_qrcode(&qr_id, code);
      // Without a code there is no login call; `ok` stays 0 and the failure is still reported as
      // event=login below.
      if (r != 0) {
        print_line("event=qrcode result=" + std::to_string(r));
        break;
      }
      // Printed before the login call, so that the reader has the code while that call is waiting.
      print_line("event=qrcode id=" + std::to_string(qr_id) + " code=" + token(code));
      const std::string id = std::to_string(qr_id);
      ok =
          login_cloud(id.c_str(), code, opt_.finger.c_str(), opt_.name.c_str(), 2, remember, extra);
      break;
    }
  }
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  print_line("event=login result=" + std::to_string(ok) + " ms=" + std::to_string(ms) + " " +
             state_fields());
  if (ok) {
    // The next loss of the session then starts again at the shortest delay.
    relogin_attempts_ = 0;
    // Chosen before the post, so that the relay is asked for while the
    // machines are still being learnt.
    if (opt_.trans_server != 0) use_trans_server(opt_.trans_server);
    post();
  }
  return ok != 0;
}

void Host::post() {
  // A list given in the options wins even when it is empty; otherwise the machine's own addresses
  // are used.
  const std::vector<std::string> list =
      opt_.post_given ? opt_.post : platform::local_ipv4_addresses();
  std::vector<std::array<char, 16>> entries(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    entries[i].fill(0);
    std::memcpy(entries[i].data(), list[i].data(), std::min<size_t>(list[i].size(), 16));
  }
  // Must come before the post, so that the candidates read back below belong to this post and not
  // to an earlier one.
  forget_posted();
  const int r = post_my_ip_list(
      reinterpret_cast<const char(*)[16]>(entries.empty() ? nullptr : entries.data()),
      static_cast<int>(entries.size()));
  print_line("event=post result=" + std::to_string(r) + " count=" + std::to_string(list.size()));
  // Read back from the library's own lines: the port is the session's.
  if (r == 0) print_line("event=candidates list=" + token(posted_candidates()));
}

// Waits a little longer after each failed attempt (1 s doubling up to 30 s),
// so that a cloud that is down is not hammered; a success starts again at 1 s.
void Host::schedule_relogin() {
  const int attempt = ++relogin_attempts_;
  // Attempts 1 to 5 wait 1000, 2000, 4000, 8000 and 16000 ms; attempt 6 gives 32000, cut to 30000.
  // Capping the shift at 5 keeps it from overflowing however many attempts fail.
  const int delay_ms = std::min(kReloginFirstMs << std::min(attempt - 1, 5), kReloginMaxMs);
  print_line("event=relogin attempt=" + std::to_string(attempt) +
             " delay_ms=" + std::to_string(delay_ms));
  // Called from the watch thread as well as from run(), which reads both fields under this lock. A
  // later call replaces the pending time, so at most one attempt is due.
  std::lock_guard<std::mutex> lock(jobs_lock_);
  relogin_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  relogin_due_ = true;
}

void Host::push(Job job) {
  {
    std::lock_guard<std::mutex> lock(jobs_lock_);
    jobs_.push_back(job);
  }
  jobs_cv_.notify_one();
}

void Host::stop_loop() {
  // Polled, so that the thread also ends when the host quits for itself.
  while (!quit_) {
    if (!platform::wait_for_stop_request(kInputPollMs)) continue;
    // Set before stop_login, so that run() already sees it when the interrupted login returns and
    // schedules no new attempt.
    stop_requested_ = true;
    print_line("event=stop");
    stop_login();  // a login in progress returns at once
    // Logging off is left to run(), which gets to it once the job in hand has returned.
    push(Job::kStop);
    return;
  }
}

void Host::command_loop() {
  // Polled, so that the thread also ends when the host quits for itself.
  LineSplitter lines;
  bool open = true;
  while (!quit_ && open) {
    char buf[1024];
    const long n = platform::read_console_input(buf, sizeof buf, kInputPollMs);
    // Nothing arrived within the poll time; go round to check quit_ again.
    if (n == 0) continue;
    if (n < 0) {
      // A closed standard input (a service, nohup, `&` in a script) is no
      // request to stop: the host stays logged in until `quit` or a signal.
      std::fputs("zelkora-host: standard input closed; running until SIGINT or SIGTERM\n", stderr);
      return;
    }
    // One read may bring several lines or only part of one, so the inner loop takes lines until
    // none is complete.
    lines.feed(buf, static_cast<size_t>(n));
    while (open) {
      const std::optional<LineSplitter::Line> line = lines.next();
      if (!line) break;
      if (line->too_long)
        print_line("error=line-too-long max=" + std::to_string(kMaxCommandLine));
      else
        open = command(line->text);
    }
  }
  // Reached after `quit`, or when the host is ending anyway. It frees run() from a blocked login;
  // unlike a signal it queues no logoff, and finalising ends the session.
  stop_login();
  quit_ = true;
  jobs_cv_.notify_one();
}

// Returns false for `quit` and true for everything else, bad commands included, so that a typing
// error does not end the host.
bool Host::command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return true;
  if (cmd == "quit") return false;
  if (cmd == "status") {
    print_line(state_fields());
  } else if (cmd == "machines") {
    print_machines();
  } else if (cmd == "apps") {
    print_apps();
  } else if (cmd == "signal-change") {
    platform::NamedEvent event(kChangeEventName);
    event.signal();
    print_line(std::string("signal-change result=") + (event.valid() ? "0" : "-1"));
  } else if (cmd == "verify-qrcode") {
    std::string id, code;
    // Stays 0 when the line has no third word, so the flag is optional.
    int flag = 0;
    in >> id >> code >> flag;
    uint64_t qr = 0;
    if (!parse_id(id, qr) || code.empty()) {
      print_line("error=usage command=verify-qrcode");
    } else {
      // The outcome comes separately, through on_verify, as an event=verify line.
      verify_qrcode(static_cast<uint32_t>(qr), code.c_str(), static_cast<uint8_t>(flag), on_verify);
    }
  } else if (cmd == "stop-login") {
    // Called directly: as a job it would wait behind the very login it is meant to stop.
    stop_login();
  } else if (cmd == "logoff") {
    // Queued, as is `login`, so that neither overlaps a login already running on run()'s thread.
    push(Job::kLogoff);
  } else if (cmd == "login") {
    push(Job::kLogin);
  } else if (cmd == "account") {
    std::string id;
    in >> id;
    uint64_t m = 0;
    AccountConfig cfg{};
    if (!parse_id(id, m)) {
      print_line("error=usage command=account");
    } else {
      // The library takes the id as its low and high halves: 0x100000002 is passed as 2 and 1.
      const uint8_t r =
          get_account_config(static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32), &cfg);
      print_line(
          "account id=" + hex_id(m) + " result=" + std::to_string(r) +
          " same=" + std::to_string(cfg.SameAccount) + " name=" +
          token(std::string(cfg.AccountName, strnlen(cfg.AccountName, sizeof cfg.AccountName))));
    }
  } else if (!tunnel_command(cmd, in)) {
    print_line("error=unknown command=" + token(cmd));
  }
  return true;
}

void Host::print_machines() {
  uint16_t count = 0;
  std::vector<MachineSummary> list;
  // Two calls: with a null buffer the library gives the count and answers 122 when there is
  // something to fetch; the second call fills the list. If that one fails the list is emptied, so
  // that no blank entries are printed.
  if (request_remote_machine_info(&count, nullptr) == 122) {
    list.resize(count);
    if (request_remote_machine_info(&count, list.data()) != 0) list.clear();
  }
  for (const MachineSummary& m : list)
    print_line("machine id=" + hex_id(m.machine_id) + " name=" + token(m.name) + " state=" +
               std::to_string(m.link_state) + " connected=" + std::to_string(m.connected) +
               " peer=" + (m.connected ? peer_of(m.machine_id) : std::string()));
  print_line("machines count=" + std::to_string(list.size()));
}

void Host::print_apps() {
  uint16_t count = 0;
  std::vector<AppInfoEntry> list;
  if (request_app_info(&count, nullptr) == 122) {
    list.resize(count);
    if (request_app_info(&count, list.data()) != 0) list.clear();
  }
  for (const AppInfoEntry& a : list)
    print_line("app id=" + std::to_string(a.app_id) + " name=" + token(a.AppName) +
               " online=" + std::to_string(a.online) + " icon=" + token(a.icon_path));
  print_line("apps count=" + std::to_string(list.size()));
}

void Host::watch_loop() {
  while (!quit_) {
    watch_once();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchStepMs));
  }
}

// Compares the library's present state with what the previous round saw and prints only the
// differences. The first round therefore reports what is already there.
void Host::watch_once() {
  const int status = get_zelkora_status();
  if (status != last_status_) {
    // Only a fall from a logged-in state counts as lost. A login that fails on the way up is left
    // to run(), or both would schedule an attempt.
    const bool lost = status == ZC_STATUS_FAILED && last_status_ >= ZC_STATUS_LOGGED_IN;
    last_status_ = status;
    print_line("event=status status=" + std::to_string(status) +
               " status_name=" + status_name(status));
    // Nothing in the library reconnects: an agent logs in again itself.
    if (lost && opt_.relogin && !stop_requested_) {
      const int error = zelkora_last_error();
      // Taken over by another login of the account: logging in again would
      // take it back, and so on forever.
      const bool again = error != ZC_CLOUD_ERR_LOGGED_IN_ELSEWHERE;
      print_line("event=lost last_error=" + std::to_string(error) +
                 " last_error_name=" + error_name(error) + " relogin=" + (again ? "1" : "0"));
      if (again) schedule_relogin();
    }
  }
  uint16_t count = 0;
  std::vector<MachineSummary> list;
  if (request_remote_machine_info(&count, nullptr) == 122) {
    list.resize(count);
    if (request_remote_machine_info(&count, list.data()) != 0) list.clear();
  }
  std::map<uint64_t, MachineSeen> now;
  for (const MachineSummary& m : list) {
    // The peer shows once the direct socket is up (always so in state 2).
    const MachineSeen seen{m.name, m.link_state, m.connected ? peer_of(m.machine_id) : ""};
    now[m.machine_id] = seen;
    const auto it = machines_.find(m.machine_id);
    // Prints a machine that is new or whose name, state or peer differs from the last round.
    if (it == machines_.end() || it->second != seen)
      print_line("event=machine id=" + hex_id(m.machine_id) + " name=" + token(m.name) + " state=" +
                 std::to_string(m.link_state) +
                 (seen.peer.empty() ? "" : " peer=" + seen.peer + " via=" + via_of(m.machine_id)));
  }
  for (const auto& [id, _] : machines_)
    if (!now.count(id)) print_line("event=machine id=" + hex_id(id) + " removed=1");
  // Replaced last, since both the change test and the removal test need the old map.
  machines_ = std::move(now);

  uint16_t v[4] = {};
  char text[255] = {};
  request_version(v, text);
  std::string version = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                        std::to_string(v[2]) + "." + std::to_string(v[3]);
  const std::string line = "event=version version=" + version + " text=" + token(text);
  if (line != version_) {
    if (!version_.empty() || version != "0.0.0.0") print_line(line);
    version_ = line;
  }

  uint16_t n = 0;
  std::vector<AppInfoEntry> apps;
  if (request_app_info(&n, nullptr) == 122) {
    apps.resize(n);
    if (request_app_info(&n, apps.data()) != 0) apps.clear();
  }
  std::string summary;
  for (const AppInfoEntry& a : apps)
    summary += "event=app id=" + std::to_string(a.app_id) + " name=" + token(a.AppName) +
               " online=" + std::to_string(a.online) + " icon=" + token(a.icon_path) + "\n";
  // The whole list is compared as one text, so a change to one app prints every app again. A list
  // that becomes empty prints just count=0.
  if (summary != apps_) {
    apps_ = summary;
    // Splitting at newlines gives back exactly one line per app, because token() has escaped any
    // newline inside a name or path.
    std::istringstream lines(summary);
    for (std::string l; std::getline(lines, l);) print_line(l);
    print_line("event=apps count=" + std::to_string(apps.size()));
  }
}

}  // namespace zc::host
