#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system.h"
#include "util/text.h"

namespace karvelo {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> env_path(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return fs::path(v);
}

std::string path_text(const fs::path& path) { return decode_utf8_lossy(path.native()); }

fs::path path_from_text(std::string_view utf8) { return fs::path(std::string(utf8)); }

Result<void> fill_random(std::span<unsigned char> out) {
  // For 32 bytes getrandom gives all of them in one request once the pool is ready; a signal
  // during the wait for the pool, or a short answer, is simply asked again.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure{os_error_text(n < 0 ? errno : EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<fs::path> temp_folder() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return Failure{ec.message()};
  return p;
}

// The POSIX equivalents of the Windows machine-wide folders.
fs::path default_program_data() { return "/var/lib"; }
fs::path default_wireguard_exe() { return "/opt/WireGuard/wireguard.exe"; }

std::string error_text(const std::error_code& error) {
  std::string text;
  // The system's calls and the C library share errno's table here.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    char buf[256];
    text = ::strerror_r(error.value(), buf, sizeof buf);
  } else {
    text = error.message();
  }
  return text + " (os error " + std::to_string(error.value()) + ")";
}

std::string os_error_text(int error) { return error_text(std::error_code(error, std::system_category())); }

std::string errno_text(int error) { return error_text(std::error_code(error, std::generic_category())); }

Result<void> write_private_file(const fs::path& file, std::string_view bytes) {
  // An older file is not reused: another account may hold it open, or own it. Its name goes (a link
  // is removed, never followed) and a file of our own is made in its place.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Failure{os_error_text(errno)};
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failure{os_error_text(errno)};
  // Whatever the umask, owner-only.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Failure{os_error_text(err)};
  }
  Result<void> written;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = Failure{os_error_text(errno)};
      break;
    }
    if (n == 0) {
      written = Failure{os_error_text(EIO)};
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && written && errno != EINTR) return Failure{os_error_text(errno)};
  return written;
}

namespace {

// The log file itself, or -1: the name is never followed, and what is not a plain file (a FIFO
// would hold the open and every write until somebody reads it) is not written into.
int open_log(const fs::path& file, bool& planted) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  // ELOOP: a link; ENXIO: a FIFO that nobody reads, or a socket.
  planted = fd < 0 && (errno == ELOOP || errno == ENXIO);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
  planted = true;
  ::close(fd);
  return -1;
}

}  // namespace

void append_log_file(const fs::path& file, std::string_view line) {
  // A folder made by another account beforehand may hold a link or a FIFO under the log's name:
  // it goes (unlink never follows) and the log is made anew in its place.
  bool planted = false;
  int fd = open_log(file, planted);
  if (fd < 0 && planted && ::unlink(file.c_str()) == 0) fd = open_log(file, planted);
  if (fd < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace karvelo
