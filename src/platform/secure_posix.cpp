#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/secure.h"
#include "platform/system.h"

namespace karvelo {

namespace fs = std::filesystem;

void detail::close_native(std::intptr_t& handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
  handle = -1;
}

Result<fs::path> system_program_data() {
  if (auto set = env_path("ProgramData")) return *set;
  return default_program_data();
}

Result<void> secure_folder(const fs::path& folder) {
  // The folder itself, never what a link in its place points to; a file there is no folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure{os_error_text(errno)};
  struct stat st {};
  Result<void> outcome;
  // Through the descriptor, so that a folder renamed meanwhile is still the one taken back.
  if (::fstat(fd, &st) != 0 ||
      ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, ::geteuid(), ::getegid()) != 0) ||
      ::fchmod(fd, 0700) != 0)
    outcome = Failure{os_error_text(errno)};
  ::close(fd);
  return outcome;
}

Result<NewFile> NewFile::create(const fs::path& file) {
  // unlink never follows a link; a missing name is no failure (a folder in the way is).
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Failure{os_error_text(errno)};
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failure{os_error_text(errno)};
  return NewFile(file, fd);
}

Result<void> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure{os_error_text(n < 0 ? errno : EIO)};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<HeldFile> NewFile::hold() && {
  struct stat written {};
  if (::fstat(static_cast<int>(handle_), &written) != 0) return Failure{os_error_text(errno)};
  const int closed = ::close(static_cast<int>(std::exchange(handle_, -1)));
  if (closed != 0 && errno != EINTR) return Failure{os_error_text(errno)};
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure{os_error_text(errno)};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != written.st_dev || opened.st_ino != written.st_ino) {
    const int err = errno;
    ::close(fd);
    return Failure{os_error_text(opened.st_ino != 0 ? ESTALE : err)};
  }
  return HeldFile(path_, fd);
}

}  // namespace karvelo
