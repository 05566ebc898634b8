#pragma once
// The HTTP agent over libcurl: overall time-out, status handling, proxies, gzip, body limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/secure.h"
#include "session/timings.h"
#include "util/result.h"

namespace karvelo {

// The most an answer's body may hold, after gzip is undone.
inline constexpr std::size_t RESPONSE_BODY_LIMIT = 10485760;
// The most a download may hold, after gzip is undone: the installer is a few MB.
inline constexpr std::uint64_t DOWNLOAD_SIZE_LIMIT = 256ull * 1024 * 1024;

// An answer that arrived: its status and its body (gzip undone, at most RESPONSE_BODY_LIMIT bytes),
// or the reason the body could not be read (limit, transport failure, corrupt compressed data).
struct HttpAnswer {
  long status = 0;
  std::string status_text;  // "404 Not Found": the code, a blank, the standard reason phrase
  std::string body;
  std::optional<std::string> body_error;
};

struct DownloadFailure {
  enum class Kind {
    Request,     // no usable answer: URL, network, TLS, time-out, a 4xx or 5xx status; no file made
    Create,      // the file could not be created or emptied; `text` is the system's text alone
    Copy,        // reading the body or writing the file failed; the partial file stays
  };
  Kind kind;
  std::string text;
};

struct HttpConfig {
  std::chrono::milliseconds timeout;
  bool status_is_error;  // 4xx and 5xx become request failures (downloads) instead of answers
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpConfig config);
  ~HttpAgent();
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;

  // POST with Content-Type "application/json; charset=utf-8". A failure is a transport failure
  // before any answer arrived, with the client's text.
  Result<HttpAnswer> post_json(const std::string& url, const std::string& body);

  // The same POST, over as soon as the answer's head has arrived or the call has failed; the
  // outcome is not reported.
  void post_json_until_head(const std::string& url, const std::string& body);

  // GET whose body streams into `file`, made anew once the answer's head has arrived (whatever had
  // its name is removed first, never followed), and at most `limit` bytes once gzip is undone. On
  // success the file, still open, to be held (see NewFile).
  Result<NewFile, DownloadFailure> download(const std::string& url, const std::filesystem::path& file,
                                            std::uint64_t limit = DOWNLOAD_SIZE_LIMIT);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers of every status are answers; each call bounded by `timeout`.
HttpAgent api_agent(std::chrono::milliseconds timeout = API_TIMEOUT);
// 4xx and 5xx are errors; the whole exchange bounded by `timeout`.
HttpAgent download_agent(std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT);

}  // namespace karvelo
