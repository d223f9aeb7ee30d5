// Clients that open a pipe server's pipe and close it at once, hundreds in a
// row, while real requests go to the same server beside them; every real
// request must be answered, and one more after the flood.
//   cwent_pipe_flood status|uapi <pipe> <clients>
// "status" asks GET /v1/status of the local status API; "uapi" sends get=1
// to a WireGuard text-configuration pipe.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/time.h"
#include "base/win32.h"
#include "platform/wgdev.h"

namespace {

using namespace cwent;

struct Kind {
  std::string request;
  // The answer is complete and right when done(answer) says so.
  bool (*done)(const std::string&);
  bool (*ok)(const std::string&);
};

bool HttpDone(const std::string& a) { return a.find("\r\n\r\n") != std::string::npos && a.back() == '\n'; }
bool HttpOK(const std::string& a) { return a.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && a.find("\"version\":") != std::string::npos; }
bool UapiDone(const std::string& a) { return a.size() >= 2 && a.find("errno=") != std::string::npos && a.substr(a.size() - 2) == "\n\n"; }
bool UapiOK(const std::string& a) { return a.size() >= 9 && a.substr(a.size() - 9) == "errno=0\n\n"; }

// One real request; the error text, or empty when it was answered.
std::string Ask(const std::string& pipe, const Kind& kind) {
  auto conn = platform::DialUnix(pipe);
  if (!conn.ok()) return conn.error().message();
  (*conn)->SetReadDeadline(base::Duration::Seconds(30));
  if (auto err = (*conn)->Write({reinterpret_cast<const uint8_t*>(kind.request.data()), kind.request.size()})) {
    return err.message();
  }
  std::string got;
  uint8_t buf[4096];
  while (!kind.done(got)) {
    auto n = (*conn)->Read(buf);
    if (!n.ok()) return n.error().message() + " after \"" + got + "\"";
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return kind.ok(got) ? "" : "wrong answer \"" + got + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "status" && std::string(argv[1]) != "uapi")) {
    fprintf(stderr, "usage: cwent_pipe_flood status|uapi <pipe> <clients>\n");
    return 2;
  }
  const Kind kind = std::string(argv[1]) == "status"
                        ? Kind{"GET /v1/status HTTP/1.1\r\nHost: local\r\nConnection: close\r\n\r\n", HttpDone, HttpOK}
                        : Kind{"get=1\n\n", UapiDone, UapiOK};
  const std::string pipe = argv[2];
  const int clients = std::atoi(argv[3]);
  const std::wstring wpipe = base::win32::Widen(pipe);
  const auto until = base::Monotonic::Now().Add(base::Duration::Seconds(150));

  std::atomic<bool> flooding{true};
  std::atomic<int> answered{0}, failed{0};
  std::thread asker([&] {
    do {
      std::string err = Ask(pipe, kind);
      if (err.empty()) {
        ++answered;
      } else {
        // The first few are shown; a server that is gone is not asked in a
        // tight loop.
        if (++failed <= 5) fprintf(stderr, "a real request during the flood: %s\n", err.c_str());
        Sleep(20);
      }
    } while (flooding.load());
  });
  int opened = 0, tries = 0;
  while (opened < clients && base::Monotonic::Now() < until) {
    ++tries;
    HANDLE h = CreateFileW(wpipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Every instance taken, or none made yet: wait for the server.
      if (GetLastError() == ERROR_PIPE_BUSY) {
        WaitNamedPipeW(wpipe.c_str(), 1000);
      } else {
        Sleep(1);
      }
      continue;
    }
    CloseHandle(h);
    ++opened;
  }
  flooding.store(false);
  asker.join();
  std::string last = Ask(pipe, kind);
  printf("%d of %d clients opened and closed (%d tries); %d real requests answered during the flood, %d failed; "
         "after it: %s\n",
         opened, clients, tries, answered.load(), failed.load(), last.empty() ? "answered" : last.c_str());
  return opened == clients && failed.load() == 0 && answered.load() > 0 && last.empty() ? 0 : 1;
}
