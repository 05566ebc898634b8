#pragma once
// A real HTTP server on 127.0.0.1 for the installer download: serves a package file, any answer, or
// stalls before or during the body until the server ends.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "support/support.h"

namespace karvelo::test {

// The signed test packages and their root, made by the build's test-package target.
std::filesystem::path package_dir();

class PackageServer {
 public:
  PackageServer();
  ~PackageServer();
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  std::string url() const { return server_.url(); }  // "http://127.0.0.1:PORT", the base URL
  void serve_file(const std::filesystem::path& file);
  void serve(int status, std::string body, std::string content_type = "text/html");
  // 200 with "Content-Encoding: gzip" and these (already compressed) bytes as the body.
  void serve_gzip(std::string compressed);
  // 200 announcing a long body: sends `prefix`, then nothing more until the server ends.
  void stall_after(std::string prefix);
  // No answer at all until the server ends.
  void stall_before_head();
  int requests() const { return static_cast<int>(server_.received().size()); }

 private:
  enum class Mode { Body, StallAfter, StallBeforeHead };
  void handle(const httplib::Request& req, httplib::Response& res);

  std::vector<std::unique_ptr<ScopedEnv>> no_proxy_;
  loopback::LoopbackServer server_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Body;
  int status_ = 404;
  std::string body_ = "not found";
  std::string content_type_ = "text/plain";
  bool gzip_ = false;
};

}  // namespace karvelo::test
