/*
 * Runs HTTP requests through one curl handle per agent and gathers each answer in a Transfer that
 * lives for a single call. HttpAgent::Impl::run sets up and performs the request, while curl feeds
 * header lines to on_header and body pieces to on_write. Body bytes are dropped until the final
 * head is recognised, because gzip decoding starts and the target file is made at that point. A
 * callback stops the transfer by returning 0, so the public calls prefer the reason recorded in
 * the Transfer to curl's own error.
 */
#include "session/http.h"

#include <curl/curl.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/secure.h"
#include "platform/system.h"

namespace karvelo {
namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kChunk = 8192;  // the receive buffer, and the most that one file write takes

void global_init() {
  // Agents may be constructed on several threads, and curl's global set-up has to be complete
  // before a handle is made; call_once makes later callers wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII only and independent of the locale, which suits header names and URL schemes.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The phrase comes from the number, not from the server's status line, since HTTP/2 sends no
// phrase and a server may write whatever it likes in HTTP/1.1.
const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long code) { return std::to_string(code) + " " + reason_phrase(code); }

// A URL that the agent may use: absolute, http or https, with a host. Curl itself would guess a
// scheme for "host/path"; we do not.
Result<void> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Failure{"out of memory"};
  Result<void> usable;
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  // Tested before curl's verdict, so that "host/path" gets this message whatever curl made of it.
  if (url.find("://") == std::string::npos) {
    usable = Failure{"invalid URL `" + url + "`: not an absolute http or https URL"};
  } else if (rc != CURLUE_OK) {
    usable = Failure{"invalid URL `" + url + "`: " + curl_url_strerror(rc)};
  } else {
    // Curl may parse a scheme that it supports but this agent does not, such as ftp, so the scheme
    // is read back and compared.
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr ||
        !(iequals(scheme, "http") || iequals(scheme, "https")))
      usable = Failure{"invalid URL `" + url + "`: the scheme must be http or https"};
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return usable;
}

// A proxy address that curl can use: "scheme://host[:port][/]" with a proxy scheme curl knows,
// or "host[:port]" (an HTTP proxy); the host must not be empty and a port must be a valid one.
bool valid_proxy(const std::string& value) {
  if (value.empty()) return false;
  const bool has_scheme = value.find("://") != std::string::npos;
  const std::string url = has_scheme ? value : "http://" + value;
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  // The flag lets the parser accept schemes that are not URL transfer schemes, such as socks5; the
  // list below then decides which of them count.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0') {
      for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
        if (iequals(scheme, known)) ok = true;
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

// The first usable value wins and a malformed one is passed over, so a broken ALL_PROXY does not
// hide a good HTTPS_PROXY. The result serves http and https targets alike; empty means a direct
// connection.
std::string read_proxy() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const auto value = env_text(name);
    if (value && valid_proxy(*value)) return *value;
  }
  return {};
}

std::string read_no_proxy() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const auto value = env_text(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

// What one call collects while curl runs it.
struct Transfer {
  // Memory collects the decoded body, File streams it to disk, and HeadOnly stops as soon as the
  // final head is in.
  enum class Mode { Memory, File, HeadOnly };
  Mode mode = Mode::Memory;
  bool status_is_error = false;

  // The current head; a head is final when no other answer follows it (not 1xx, not a redirect).
  long status = 0;
  // Whether the current head has a non-empty Location, without which a 3xx answer is final.
  bool location = false;
  std::string encoding;
  bool final_head = false;

  // Content decoding.
  bool gzip = false;
  bool gzip_started = false;
  bool gzip_member_done = false;
  bool seen_gzip_input = false;  // a gzip answer without any body bytes is an empty body
  // Once decoding has started, zlib's state points back at this stream, so a Transfer must stay
  // where it was built.
  z_stream z{};

  // Memory mode.
  std::string body;
  // Set when the head arrived but the body could not be read in full; the status remains usable.
  std::optional<std::string> body_error;

  // File mode.
  const std::filesystem::path* path = nullptr;
  // Empty until a final head has been accepted in File mode, so its presence tells download that
  // the body phase was reached.
  std::optional<NewFile> file;
  std::uint64_t file_limit = 0;  // the most the decoded body may hold
  std::uint64_t file_size = 0;
  std::optional<DownloadFailure> file_failure;
  std::optional<std::string> refused;  // an error status seen before curl reported it

  ~Transfer() {
    // Only a stream that inflateInit2 set up may be ended, which is what gzip_started records.
    if (gzip_started) inflateEnd(&z);
  }

  // Prepares for the body. False makes on_header return 0, and curl then ends the transfer with an
  // error of its own.
  bool on_final_head() {
    if (mode == Mode::HeadOnly) return false;
    // Only the exact single coding is decoded. A list such as "gzip, br" does not match, and its
    // bytes are delivered as received.
    gzip = iequals(encoding, "gzip");
    if (gzip) {
      // Adding 16 to the window bits tells zlib to expect a gzip header and trailer instead of the
      // zlib format.
      if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        fail_body("error decoding response body: cannot start gzip decoding");
        return false;
      }
      gzip_started = true;
    }
    if (mode == Mode::File) {
      // Decided before the file is made, so an error page neither replaces what is at the path nor
      // ends up in the download.
      if (status_is_error && status >= 400) {
        refused = "HTTP " + status_text(status);
        return false;
      }
      // Made anew and exclusively: a link planted at the name is removed, never written through.
      auto made = NewFile::create(*path);
      if (!made) {
        file_failure = DownloadFailure{DownloadFailure::Kind::Create, made.error()};
        return false;
      }
      file.emplace(std::move(made).value());
    }
    return true;
  }

  // Puts the text where the mode's public call looks for it: download reads file_failure,
  // post_json reads body_error.
  void fail_body(std::string text) {
    if (mode == Mode::File)
      file_failure = DownloadFailure{DownloadFailure::Kind::Copy, text};
    else
      body_error = std::move(text);
  }

  // Takes decoded bytes, and so is where the limits are enforced. The size held never exceeds the
  // limit, so subtracting cannot wrap, whereas adding the new piece could. With a limit of 100 and
  // 90 bytes held, a piece of 10 passes and one of 11 fails.
  bool deliver(const char* data, std::size_t size) {
    if (size == 0) return true;
    if (mode == Mode::File) {
      // Counted after gzip is undone: a small compressed answer may stand for any amount.
      if (size > file_limit - file_size) {
        file_failure = DownloadFailure{DownloadFailure::Kind::Copy, "response body is larger than the limit of " +
                                                                        std::to_string(file_limit) + " bytes"};
        return false;
      }
      if (auto written = file->write(std::string_view(data, size)); !written) {
        file_failure = DownloadFailure{DownloadFailure::Kind::Copy, written.error()};
        return false;
      }
      file_size += size;
      return true;
    }
    if (size > RESPONSE_BODY_LIMIT - body.size()) {
      body_error = "response body is larger than the limit of " + std::to_string(RESPONSE_BODY_LIMIT) + " bytes";
      return false;
    }
    body.append(data, size);
    return true;
  }

  // Decodes one piece from curl. The stream's state carries over between calls, so a gzip member
  // may be split at any byte.
  bool inflate_piece(const char* data, std::size_t size) {
    char out[kChunk];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    // Goes on while input is left or the output buffer came back full, since a full buffer may
    // mean that zlib still holds decoded bytes although all input is consumed.
    do {
      // The end of a member is remembered rather than acted on at once: only further input shows
      // that another member follows, and that input may come in a later call.
      if (gzip_member_done) {
        if (z.avail_in == 0) break;
        inflateReset(&z);  // another gzip member follows
        gzip_member_done = false;
      }
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is no corruption: it means no progress was possible, as when the last output
      // exactly filled the buffer and nothing was pending. The loop then ends and waits for the
      // next piece.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        fail_body("error decoding response body: corrupt gzip data");
        return false;
      }
      // Delivered before the end of the member is handled, because Z_STREAM_END can come together
      // with the last decoded bytes.
      if (!deliver(out, sizeof out - z.avail_out)) return false;
      if (rc == Z_STREAM_END)
        gzip_member_done = true;
      else if (rc == Z_BUF_ERROR)
        break;
    } while (z.avail_in > 0 || z.avail_out == 0);
    return true;
  }

  bool on_body(const char* data, std::size_t size) {
    // The body of a redirect that curl follows arrives here too and is skipped, yet reported as
    // taken so that the transfer goes on.
    if (!final_head) return true;
    if (gzip) {
      seen_gzip_input = true;
      return inflate_piece(data, size);
    }
    return deliver(data, size);
  }

  // After a transfer that curl completed: a gzip body must have ended where its data ended.
  void finish() {
    // Without this check a body cut off in mid-member would pass for a complete one. Callers run
    // it only after CURLE_OK, so that it does not hide curl's account of a broken transfer.
    if (gzip && seen_gzip_input && !gzip_member_done)
      fail_body("error decoding response body: unexpected end of gzip data");
  }
};

// Curl calls this once per header line, for each head of the exchange in turn. Returning the full
// length continues the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Header lines after the body must not alter the status or encoding already acted on.
  if (t.final_head) return length;  // trailers
  const std::string_view line = trim(std::string_view(data, length));
  if (istarts_with(line, "HTTP/")) {
    const auto space = line.find(' ');
    t.status = 0;
    if (space != std::string_view::npos) {
      // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" builds 4, 40,
      // 404. Without digits the status stays 0.
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
    // Each status line begins a new head, so a Location or encoding from a redirect must not leak
    // into the answer that follows it.
    t.location = false;
    t.encoding.clear();
    return length;
  }
  if (line.empty()) {
    // An empty line closes a head. A 100 or a 302 with Location is passed over because another
    // head is due; a 304 without Location is final. If the redirect limit is reached, no head
    // becomes final and the call fails with curl's error.
    const bool interim = t.status >= 100 && t.status < 200;
    const bool redirect = t.status >= 300 && t.status < 400 && t.location;
    if (interim || redirect) return length;
    t.final_head = true;
    return t.on_final_head() ? length : 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "Content-Encoding")) {
    // Repeated headers are joined as one list, so two codings never look like plain gzip.
    if (!t.encoding.empty()) t.encoding += ", ";
    t.encoding += value;
  } else if (iequals(name, "Location") && !value.empty()) {
    t.location = true;
  }
  return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  return t.on_body(data, length) ? length : 0;
}

}  // namespace

// Owns the curl handle and all that it points to. The handle is reused and its options change with
// each request, so an agent can run only one request at a time.
struct HttpAgent::Impl {
  HttpConfig config;
  CURL* curl = nullptr;
  curl_slist* json_headers = nullptr;
  std::string proxy;
  std::string no_proxy;
  // Curl writes into this array through the address given in the constructor, so an Impl must not
  // move; moving an HttpAgent moves only the pointer to it.
  char error[CURL_ERROR_SIZE] = {};

  explicit Impl(HttpConfig c) : config(c) {
    global_init();
    // The environment is read once here; later changes to it do not affect this agent.
    proxy = read_proxy();
    no_proxy = read_no_proxy();
    curl = curl_easy_init();
    // A constructor has no result to return, so the null handle is left for run to report.
    if (curl == nullptr) return;
    json_headers = curl_slist_append(json_headers, "Content-Type: application/json; charset=utf-8");
    json_headers = curl_slist_append(json_headers, "Expect:");  // no 100-continue wait for small posts
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Bounds the whole transfer, redirects and body included, not just the connection; curl takes
    // 0 as no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
#if LIBCURL_VERSION_NUM >= 0x075500
    // The same two schemes are set for redirects, so a server cannot send the agent on to another
    // protocol. Older curl lacks these text options and takes the bit masks below.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Our own proxy choice; an empty text keeps curl from reading the environment itself.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is undone by us, nothing else is
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, config.status_is_error ? 1L : 0L);
    // Schannel (Windows) checks revocation and by default fails when the revocation servers cannot
    // be reached; no time-out or proxy of ours steers that fetch. A certificate known to be revoked
    // is still refused. OpenSSL (Linux) checks no revocation and ignores this.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  }

  ~Impl() {
    // The handle goes first, as it may still refer to the header list.
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(json_headers);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::string error_text(CURLcode rc) const {
    // The buffer holds the more detailed text but may be empty, in which case curl's general text
    // for the code is used.
    std::string_view text = error[0] != '\0' ? std::string_view(error) : std::string_view(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
  }

  // Runs one request; once it has run, the transfer holds the outcome and `rc` curl's result.
  Result<void> run(const std::string& url, const std::string* post_body, Transfer& t, CURLcode& rc) {
    rc = CURLE_OK;
    if (curl == nullptr) return Failure{"could not create an HTTP handle"};
    if (auto usable = check_url(url); !usable) return usable;
    // Clears the previous request's text, which error_text would otherwise report for this one.
    error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Both branches set the headers and the method, because the handle remembers them from the
    // previous request.
    if (post_body != nullptr) {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json_headers);
      // With the size given, curl does not look for a terminating null. It does not copy the body
      // either, so post_body must outlive the perform call.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    rc = curl_easy_perform(curl);
    // The Transfer belongs to the caller and dies soon after, so the handle must not keep its
    // address.
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    return {};
  }
};

// After a move the source has no Impl, so it may only be destroyed or assigned to.
HttpAgent::HttpAgent(HttpConfig config) : impl_(std::make_unique<Impl>(config)) {}
HttpAgent::~HttpAgent() = default;
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;

Result<HttpAnswer> HttpAgent::post_json(const std::string& url, const std::string& body) {
  Transfer t;
  CURLcode rc;
  if (auto ran = impl_->run(url, &body, t, rc); !ran) return ran.failure();
  if (rc == CURLE_OK) t.finish();
  // Without a final head there is no answer to report. Once there is one, the caller gets the
  // status even if the body failed, with the reason in body_error.
  if (rc != CURLE_OK && !t.final_head) return Failure{impl_->error_text(rc)};
  HttpAnswer answer;
  answer.status = t.status;
  answer.status_text = status_text(t.status);
  // A reason already recorded, such as the size limit, is kept: curl would only say that the write
  // callback failed.
  if (rc != CURLE_OK && !t.body_error) t.body_error = impl_->error_text(rc);
  if (t.body_error) {
    answer.body_error = std::move(t.body_error);
  } else {
    answer.body = std::move(t.body);
  }
  return answer;
}

void HttpAgent::post_json_until_head(const std::string& url, const std::string& body) {
  Transfer t;
  // Stopping at the head makes curl report an error even on success, so the result says nothing
  // and is dropped.
  t.mode = Transfer::Mode::HeadOnly;
  CURLcode rc;
  (void)impl_->run(url, &body, t, rc);
}

Result<NewFile, DownloadFailure> HttpAgent::download(const std::string& url, const std::filesystem::path& file,
                                                     std::uint64_t limit) {
  using Kind = DownloadFailure::Kind;
  Transfer t;
  t.mode = Transfer::Mode::File;
  t.status_is_error = impl_->config.status_is_error;
  t.path = &file;
  t.file_limit = limit;
  CURLcode rc;
  if (auto ran = impl_->run(url, nullptr, t, rc); !ran) return DownloadFailure{Kind::Request, ran.error()};
  if (rc == CURLE_OK) t.finish();
  // The file exists but curl broke off, so this is a failure in copying, not in the request. A
  // reason recorded by a callback takes precedence.
  if (t.file && rc != CURLE_OK && !t.file_failure) t.file_failure = DownloadFailure{Kind::Copy, impl_->error_text(rc)};
  // The order from here on runs from the most specific cause to the least, since a stop by our own
  // callback also leaves rc set to a general write error.
  if (t.file_failure) return *t.file_failure;
  if (rc == CURLE_HTTP_RETURNED_ERROR) return DownloadFailure{Kind::Request, impl_->error_text(rc)};
  if (t.refused) return DownloadFailure{Kind::Request, *t.refused};
  if (rc != CURLE_OK) return DownloadFailure{Kind::Request, impl_->error_text(rc)};
  if (!t.file) return DownloadFailure{Kind::Request, "no answer"};
  return std::move(*t.file);
}

// Error statuses come back as ordinary answers, which lets redeem_code read the server's
// explanation from the body.
HttpAgent api_agent(std::chrono::milliseconds timeout) { return HttpAgent(HttpConfig{timeout, false}); }

// Here a status of 400 or above is a failure, since such a body is not the file that was asked
// for.
HttpAgent download_agent(std::chrono::milliseconds timeout) { return HttpAgent(HttpConfig{timeout, true}); }

}  // namespace karvelo
