/*
 * Writes one check's JSON status into "doctor" under the log folder through a temporary file and a
 * rename. Each path step is opened relative to a directory descriptor: the log folder, then
 * "doctor" without following a link, then the temporary file, created exclusively. Every later
 * call works on the folders already opened and does not look their names up again.
 */
#include "utils/doctor_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "utils/private_file.hpp"
#include "utils/unique_fd.hpp"

namespace vela::utils {
namespace {

// Refuses empty, hidden, slash-holding or NUL-holding names, so "<type>_status.json" stays one
// file name inside "doctor". For example, "../x" and ".x" are both rejected.
bool plain_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

void save_doctor_status(std::string_view json_output, std::string_view status_type,
                        const std::filesystem::path& log_folder) {
  if (!plain_name(status_type))
    throw std::invalid_argument(fmt::format("Not a status type: '{}'", status_type));
  const std::string file_name = fmt::format("{}_status.json", status_type);
  const std::filesystem::path target = log_folder / DOCTOR_STATUS_FOLDER / file_name;
  auto fail = [&target](int error) {
    throw std::runtime_error(fmt::format("Cannot write {}: {}", target.string(), std::strerror(error)));
  };

  UniqueFd log_dir(::open(log_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (log_dir.get() < 0) {
    // A missing log folder ends the call quietly; any other open failure throws.
    if (errno == ENOENT) return;
    fail(errno);
  }
  // EEXIST is accepted so that a "doctor" folder from an earlier run is reused; the process umask
  // further reduces mode 0777.
  if (::mkdirat(log_dir.get(), DOCTOR_STATUS_FOLDER, 0777) != 0 && errno != EEXIST) fail(errno);
  // A link in place of "doctor" is refused rather than followed somewhere else.
  UniqueFd doctor(::openat(log_dir.get(), DOCTOR_STATUS_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (doctor.get() < 0) fail(errno);

  std::string temp_name;
  int temp_fd = -1;
  // O_EXCL refuses an existing name, so a clash only moves on to another name, at most 16 times.
  // Any other error throws at once.
  for (int attempt = 0; attempt < 16 && temp_fd < 0; ++attempt) {
    temp_name = fmt::format(".{}.{}.tmp", file_name, unpredictable_name_part());
    temp_fd = ::openat(doctor.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (temp_fd < 0 && errno != EEXIST) fail(errno);
  }
  if (temp_fd < 0) fail(EEXIST);
  UniqueFd temp(temp_fd);

  int error = 0;
  for (std::string_view rest = json_output; !rest.empty() && error == 0;) {
    ssize_t n = ::write(temp.get(), rest.data(), rest.size());
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == 0 && ::close(temp.release()) != 0 && errno != EINTR) error = errno;
  if (error == 0 && ::renameat(doctor.get(), temp_name.c_str(), doctor.get(), file_name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(doctor.get(), temp_name.c_str(), 0);
    fail(error);
  }
}

}  // namespace vela::utils
