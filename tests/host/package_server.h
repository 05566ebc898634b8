#pragma once
// A real HTTP server on 127.0.0.1 for the installer download: serves a package file, any answer, or
// stalls before or during the body until the server ends.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  std::string url() const;  // "http://127.0.0.1:PORT", the base URL
  void serve_file(const std::filesystem::path& file);
  void serve(int status, std::string body, std::string content_type = "text/html");
  // 200 announcing a long body: sends `prefix`, then nothing more until the server ends.
  void stall_after(std::string prefix);
  // No answer at all until the server ends.
  void stall_before_head();
  int requests() const { return requests_; }

 private:
  enum class Mode { Body, StallAfter, StallBeforeHead };
  void handle(const httplib::Request& req, httplib::Response& res);

  std::vector<std::unique_ptr<ScopedEnv>> no_proxy_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Body;
  int status_ = 404;
  std::string body_ = "not found";
  std::string content_type_ = "text/plain";
};

}  // namespace karvelo::test
