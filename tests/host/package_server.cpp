/*
 * Answers the installer's download over loopback with whatever the test last chose: a complete
 * body, a body that stops partway, or no answer at all. The serve and stall calls store that
 * choice under a mutex, and the handler, on the server's side, copies it before answering, so a
 * test can change the answer between downloads. Stalled answers wait on a shared stop flag that
 * the destructor sets.
 */
#include "package_server.h"

#include <chrono>
#include <functional>
#include <thread>

namespace karvelo::test {

std::filesystem::path package_dir() { return std::filesystem::path(KARVELO_BINARY_DIR) / "package"; }

PackageServer::PackageServer() {
  // Traffic stays on loopback: no proxy of the machine's environment is used.
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    no_proxy_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  no_proxy_.push_back(std::make_unique<ScopedEnv>("NO_PROXY", "*"));
  server_.get("/baixar/wireguard.msi", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.start();
}

PackageServer::~PackageServer() {
  // The flag comes first: a stalled handler waits for it, and stopping a server that waits for its
  // handlers would otherwise hang.
  stopping_ = true;
  server_.stop();
}

void PackageServer::serve_file(const std::filesystem::path& file) { serve(200, read_file(file), "application/x-msi"); }

void PackageServer::serve(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Body;
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
  gzip_ = false;
}

void PackageServer::serve_gzip(std::string compressed) {
  serve(200, std::move(compressed), "application/x-msi");
  // serve takes and releases the same mutex, which is not recursive, so the lock can only be taken
  // after it returns. serve also clears the gzip flag, so the flag must be set afterwards.
  std::lock_guard lock(mutex_);
  gzip_ = true;
}

void PackageServer::stall_after(std::string prefix) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::StallAfter;
  body_ = std::move(prefix);
}

void PackageServer::stall_before_head() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::StallBeforeHead;
}

void PackageServer::handle(const httplib::Request&, httplib::Response& res) {
  Mode mode;
  std::string body;
  {
    // The lock covers only the copying. Held through a stall, it would block the test's next call
    // to change the answer.
    std::lock_guard lock(mutex_);
    mode = mode_;
    body = body_;
    res.status = status_;
    if (mode == Mode::Body) res.set_content(body_, content_type_);
    if (mode == Mode::Body && gzip_) res.set_header("Content-Encoding", "gzip");
  }
  const auto wait_for_end = [this](const std::function<bool()>& go_on) {
    while (!stopping_ && go_on()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  if (mode == Mode::StallBeforeHead) {
    wait_for_end([] { return true; });
    res.status = 500;
  } else if (mode == Mode::StallAfter) {
    res.status = 200;
    // A prefix of 4 bytes is announced as 1000004, so the client knows the body is incomplete and
    // keeps waiting.
    const std::size_t announced = body.size() + 1000000;
    res.set_content_provider(announced, "application/x-msi",
                             [this, body, wait_for_end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body.data(), body.size());
                               // Also ends when the client hangs up, for example after its
                               // time-out, so the handler does not stay busy until the server
                               // stops.
                               wait_for_end([&] { return sink.is_writable(); });
                               return false;  // ends the connection without the rest
                             });
  }
}

}  // namespace karvelo::test
