// The WireGuard text-configuration pipe under wine. Without arguments: a
// device over the real UDP transport serves
// \\.\pipe\ProtectedPrefix\Administrators\WireGuard\<interface>, and this
// program starts itself a second time as a client in the same prefix, which
// sends "get=1" and prints the answer; the first checks that answer, then
// floods the pipe with clients that open and close it at once
// (cwent_pipe_flood, beside this program) and checks that it still answers.
//   cwent_uapi_pipe                 the check (exit 0 when it holds)
//   cwent_uapi_pipe client <pipe>   the client

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#undef interface

#include "base/format.h"
#include "base/process.h"
#include "base/win32.h"
#include "platform/accept.h"
#include "platform/wgdev.h"
#include "wireguard/device.h"

namespace {

using namespace cwent;

// A TUN that carries nothing: reads wait for Close.
class IdleTun : public platform::Tun {
 public:
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, size_t) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return platform::kErrTunClosed;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t) override { return static_cast<int>(bufs.size()); }
  size_t BatchSize() const override { return 1; }
  base::Result<int> MTU() const override { return 1420; }
  std::string Name() const override { return "cwuapi"; }
  platform::TunEvents& Events() override { return events_; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    events_.Close();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  platform::TunEvents events_;
};

int client(const std::string& pipe) {
  auto conn = platform::DialUnix(pipe);
  if (!conn.ok()) {
    fprintf(stderr, "client: %s\n", conn.error().message().c_str());
    return 1;
  }
  const std::string request = "get=1\n\n";
  if (auto err = (*conn)->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()})) {
    fprintf(stderr, "client: %s\n", err.message().c_str());
    return 1;
  }
  (*conn)->SetReadDeadline(base::Duration::Seconds(20));
  std::string got;
  uint8_t buf[4096];
  while (got.find("errno=") == std::string::npos || got.substr(got.size() - 2) != "\n\n") {
    auto n = (*conn)->Read(buf);
    if (!n.ok()) {
      fprintf(stderr, "client: %s after %d bytes\n", n.error().message().c_str(), static_cast<int>(got.size()));
      return 1;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  // The answer byte for byte: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  fwrite(got.data(), 1, got.size(), stdout);
  return 0;
}

int check(const std::string& self, const std::string& flood) {
  const std::string iface = base::Sprintf("cwuapi%d", static_cast<int64_t>(GetCurrentProcessId() % 100000));
  auto dev = wireguard::Device::New(std::make_unique<IdleTun>(), platform::NewStdBind(), {});
  const std::string priv(64, 'a'), peer = "0f" + std::string(62, '1');
  if (auto err = dev->IpcSet("private_key=" + priv + "\nlisten_port=0\npublic_key=" + peer +
                             "\nendpoint=127.0.0.1:9\nallowed_ip=100.64.0.2/32\n")) {
    fprintf(stderr, "set: %s\n", err.message().c_str());
    return 1;
  }
  if (auto err = dev->Up()) {
    fprintf(stderr, "up: %s\n", err.message().c_str());
    return 1;
  }
  auto listener = platform::ListenUAPI(iface);
  if (!listener.ok()) {
    fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::string pipe = (*listener)->Address();
  // The engine's accept loop.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread server([&, ctx = ctx] {
    platform::AcceptLoop accepts(**listener, ctx, [](const base::Error& e) {
      fprintf(stderr, "accept: %s; retrying\n", e.message().c_str());
    });
    for (;;) {
      auto conn = accepts.Next();
      if (!conn.ok()) return;
      dev->ServeUAPI(**conn);
      (*conn)->Close();
    }
  });

  base::ProcessOptions po;
  po.argv = {self, "client", pipe};
  po.timeout = base::Duration::Seconds(60);
  auto ran = base::Run(po);
  // Clients that open the pipe and close it at once, beside real ones.
  base::ProcessOptions fo;
  fo.argv = {flood, "uapi", pipe, "500"};
  fo.timeout = base::Duration::Seconds(180);
  auto flooded = base::Run(fo);
  cancel();
  (*listener)->Close();
  server.join();
  dev->Close();

  if (!flooded.ok() || flooded->ExitError()) {
    fprintf(stderr, "flood: %s\n%s%s\n", flooded.ok() ? flooded->ExitError().message().c_str() : flooded.error().message().c_str(),
            flooded.ok() ? flooded->stdout_text.c_str() : "", flooded.ok() ? flooded->stderr_text.c_str() : "");
    return 1;
  }
  printf("%s", flooded->stdout_text.c_str());

  if (!ran.ok()) {
    fprintf(stderr, "client: %s\n", ran.error().message().c_str());
    return 1;
  }
  printf("pipe %s answered:\n%s", pipe.c_str(), ran->stdout_text.c_str());
  if (ran->ExitError()) {
    fprintf(stderr, "client: %s: %s\n", ran->ExitError().message().c_str(), ran->stderr_text.c_str());
    return 1;
  }
  const std::string want_pipe = "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\" + iface;
  if (pipe != want_pipe) {
    fprintf(stderr, "served %s, not %s\n", pipe.c_str(), want_pipe.c_str());
    return 1;
  }
  const std::string& out = ran->stdout_text;
  for (const std::string& want : {std::string("private_key="), std::string("listen_port="), "public_key=" + peer + "\n",
                                  std::string("endpoint=127.0.0.1:9\n"), std::string("allowed_ip=100.64.0.2/32\n")}) {
    if (out.find(want) == std::string::npos) {
      fprintf(stderr, "the answer lacks %s", want.c_str());
      return 1;
    }
  }
  if (out.size() < 9 || out.substr(out.size() - 9) != "errno=0\n\n") {
    fprintf(stderr, "the answer does not end in errno=0\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "client") return client(argv[2]);
  if (argc != 1) {
    fprintf(stderr, "usage: cwent_uapi_pipe [client <pipe>]\n");
    return 2;
  }
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = base::win32::Narrow(std::wstring_view(self, n < MAX_PATH ? n : 0));
  // The flood program sits beside this one.
  std::string flood = path.substr(0, path.find_last_of('\\') + 1) + "cwent_pipe_flood.exe";
  return check(path, flood);
}
