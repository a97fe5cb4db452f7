/*
 * Writes a source folder into a zip, tar, tar.gz or tar.bz2 archive, either through libarchive or
 * by running the system tar. make_archive splits the source into a parent folder and a member name
 * and creates a staging folder beside the target. One of the two writers produces the file there;
 * make_archive then sets the file's mode and renames it onto the final path. The built-in writer
 * wraps libarchive in ArchiveWriter, which walks the tree depth-first in name order and turns each
 * libarchive status into an exception. ThreadLocale and StagingFolder undo their change on every
 * exit from their scope, including a throw.
 */
#include "gleanix/archiver.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "gleanix/archive_library.hpp"
#include "gleanix/auxiliary_program.hpp"
#include "gleanix/paths.hpp"
#include "gleanix/text_lines.hpp"
#include "utils/logging.hpp"
#include "utils/unique_fd.hpp"

namespace vela::gleanix {
namespace fs = std::filesystem;
namespace {

const utils::Logger kLog("gleanix.archiver");

// Path names are handed to the archive library under a thread locale of the caller's choice;
// the switch is per thread, so concurrent archivers and the rest of the process are unaffected.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name) {
    // newlocale returns 0 when the named locale is not available; then nothing is switched, the
    // destructor does nothing, and the thread keeps its current locale.
    loc_ = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc_) old_ = uselocale(loc_);
  }
  ~ThreadLocale() {
    if (loc_) {
      // The previous locale is put back before ours is freed, so the thread is never left using a
      // freed locale.
      uselocale(old_);
      freelocale(loc_);
    }
  }

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t old_ = static_cast<locale_t>(0);
};

// Owns one libarchive write handle for one archive. The constructor fixes the format and filter
// and opens the output file, add_tree adds entries and finish closes the archive. The destructor
// frees the handle whether or not finish ran.
class ArchiveWriter {
 public:
  ArchiveWriter(const std::string& format, const fs::path& out_file, const fs::path& shown_as) : shown_as_(shown_as) {
    a_ = lib_.write_new();
    if (!a_) throw std::runtime_error("Cannot create an archive writer");
    // Every format other than zip gets a restricted pax tar. Only gztar and bztar add a
    // compression filter, so plain tar is written uncompressed.
    zip_ = format == "zip";
    int rc;
    if (zip_) {
      rc = lib_.write_set_format_zip(a_);
      // The chain stops at the first status other than ARCHIVE_OK, and check judges that status.
      if (rc == ARCHIVE_OK) rc = lib_.write_set_options(a_, "zip:compression=deflate");
    } else {
      rc = lib_.write_set_format_pax_restricted(a_);
      if (rc == ARCHIVE_OK && format == "gztar") rc = lib_.write_add_filter_gzip(a_);
      if (rc == ARCHIVE_OK && format == "bztar") rc = lib_.write_add_filter_bzip2(a_);
    }
    check(rc);
    check(lib_.write_open_filename(a_, out_file.c_str()));
  }
  ~ArchiveWriter() {
    if (a_) lib_.write_free(a_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Adds `path` under the name `name`, and everything below it in name order.
  void add_tree(const fs::path& path, const std::string& name) {
    struct stat st;
    // Zip archives hold what links point to; tar archives keep links as links.
    int rc = zip_ ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) throw std::runtime_error(fmt::format("Cannot archive '{}': {}", path.string(), std::strerror(errno)));
    // The node is added before its children, so a directory's entry comes before everything under
    // it.
    add_entry(path, name, st);
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> names;
    std::error_code ec;
    // Child names are gathered and sorted by byte value first, so the order in the archive does
    // not depend on the order in which the file system lists them. A listing error ends the loop
    // and is reported below.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) throw std::runtime_error(fmt::format("Cannot list '{}': {}", path.string(), ec.message()));
    std::sort(names.begin(), names.end());
    // Member names always join with '/', e.g. member logs with child a.txt gives logs/a.txt. For
    // zip, a link to a directory is reported by stat as a directory and is descended into.
    for (const auto& child : names) add_tree(path / child, name + "/" + child);
  }

  void finish() {
    // Closing flushes buffered compressed data and the archive's trailer, so a write failure such
    // as a full disk may first show up here.
    check(lib_.write_close(a_));
  }

 private:
  void add_entry(const fs::path& path, const std::string& name, const struct stat& st) {
    archive_entry* entry = lib_.entry_new();
    // The guard frees the entry on every exit from this method, including the throws from check
    // and from reading a link.
    struct EntryGuard {
      archive_entry* e;
      void (*free_entry)(archive_entry*);
      ~EntryGuard() { free_entry(e); }
    } guard{entry, lib_.entry_free};
    lib_.entry_copy_stat(entry, &st);
    // Directory names get a trailing slash, e.g. logs becomes logs/. The temporary string lives
    // until the end of the full expression, which outlasts the copy call.
    lib_.entry_copy_pathname(entry, S_ISDIR(st.st_mode) ? (name + "/").c_str() : name.c_str());
    // Only tar archives reach this branch, because zip used stat, which follows links.
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = fs::read_symlink(path, ec);
      if (ec) throw std::runtime_error(fmt::format("Cannot read link '{}': {}", path.string(), ec.message()));
      lib_.entry_copy_symlink(entry, target.c_str());
    }
    // For other kinds of file the entry is built but never written; the guard still frees it.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return;  // sockets, fifos
    if (zip_ && !valid_utf8(name)) {
      // The zip writer marks a name as UTF-8 whenever the locale is UTF-8; a name that is not
      // would make readers that trust the mark refuse the whole archive.
      ThreadLocale plain("C");
      // The C locale is in force only for this header write and is undone when `plain` leaves the
      // block.
      check(lib_.write_header(a_, entry));
    } else {
      check(lib_.write_header(a_, entry));
    }
    // Content follows the header. Directories and links have none, so their entry is finished at
    // once.
    if (S_ISREG(st.st_mode)) copy_content(path);
    check(lib_.write_finish_entry(a_));
  }

  void copy_content(const fs::path& path) {
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error(fmt::format("Cannot read '{}': {}", path.string(), std::strerror(errno)));
    // The same 1 MiB buffer is reused for every file, so only the first call allocates.
    buffer_.resize(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(fmt::format("Cannot read '{}': {}", path.string(), std::strerror(errno)));
      if (n == 0) break;
      // A negative byte count is turned into a fatal status, so check throws with libarchive's own
      // message.
      if (lib_.write_data(a_, buffer_.data(), static_cast<size_t>(n)) < 0) check(ARCHIVE_FATAL);
    }
  }

  void check(int rc) {
    // Warnings are accepted. Any status other than ARCHIVE_OK or ARCHIVE_WARN, such as
    // ARCHIVE_FAILED or ARCHIVE_FATAL, throws.
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return;
    std::string reason = lib_.error_string(a_) ? lib_.error_string(a_) : "unknown error";
    // libarchive says only "Write error" when the disk is full: the system's reason tells why.
    if (const int error = lib_.error_number(a_); error > 0 && reason.find(std::strerror(error)) == std::string::npos)
      reason += fmt::format(" ({})", std::strerror(error));
    // By this point the reason may carry the system's text, e.g. "Write error (No space left on
    // device)". Nothing is appended when libarchive's message already contains that text.
    throw std::runtime_error(fmt::format("Cannot write archive '{}': {}", shown_as_.string(), reason));
  }

  // Each writer uses the process-wide table, so building the first writer loads libarchive and
  // throws if it cannot.
  const ArchiveLibrary& lib_ = archive_library();
  archive* a_ = nullptr;
  bool zip_ = false;
  fs::path shown_as_;
  std::vector<char> buffer_;
};

// A private folder beside the destination that is removed with what is left in it.
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path& destination) {
    // Example: the target /var/out/bundle.zip gives the template /var/out/.bundle.zip.XXXXXX.
    // mkdtemp replaces the Xs and creates the folder with mode 0700 in the target's own directory,
    // so the final rename stays within one file system.
    std::string tmpl = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
      throw std::runtime_error(fmt::format("Cannot create a folder beside '{}': {}", destination.string(), std::strerror(errno)));
    path_ = tmpl;
  }
  ~StagingFolder() {
    std::error_code ec;
    // Errors are ignored because a destructor must not throw. After a successful rename, only the
    // leftovers are removed.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

Archiver::Archiver(fs::path source, fs::path destination, std::string compress_format, bool delete_source,
                   bool use_external_command)
    : source_(std::move(source)),
      destination_(std::move(destination)),
      compress_format_(std::move(compress_format)),
      delete_source_(delete_source),
      use_external_command_(use_external_command) {}

std::string Archiver::get_extension() const {
  if (compress_format_ == "tar") return "tar";
  if (compress_format_ == "gztar") return "tar.gz";
  if (compress_format_ == "bztar") return "tar.bz2";
  // Any unrecognised format maps to zip here, though write_built_in rejects it and write_with_tar
  // gives it the -Z flag.
  return "zip";
}

// The extension is appended, not substituted: destination out/bundle.v2 gives out/bundle.v2.zip.
fs::path Archiver::archive_path() const { return fs::path(destination_.string() + "." + get_extension()); }

bool Archiver::make_archive() const {
  std::error_code ec;
  // An error while checking counts as a missing source.
  if (!fs::exists(source_, ec)) {
    kLog.debug(fmt::format("Source does not exist, skip compression: {}", source_.string()));
    return false;
  }
  // A trailing slash leaves no file name after normalising. For example, /data/logs/ has its
  // parent taken as /data/logs, so parent becomes /data and member becomes logs.
  fs::path source = fs::absolute(source_).lexically_normal();
  if (!source.has_filename()) source = source.parent_path();
  const fs::path parent = source.parent_path();
  const std::string member = source.filename().string();
  const std::string base_name = fs::path(destination_).filename().string();
  const std::string file_name = base_name + "." + get_extension();
  const fs::path target = fs::absolute(archive_path());

  // The staging folder is named after target, which already carries the extension, and lies in the
  // same directory.
  StagingFolder staging(target);
  if (use_external_command_) {
    write_with_tar(staging.path(), parent, member);
  } else {
    write_built_in(staging.path() / file_name, target, parent, member);
  }
  // The external tar names its output after the member; in every use that is the base name.
  fs::path built = staging.path() / file_name;
  // Sources may have been private; the bundle must not be readable by every local user.
  if (::chmod(built.c_str(), kArchiveMode) != 0)
    throw std::runtime_error(fmt::format("Cannot set the mode of archive '{}': {}", built.string(), std::strerror(errno)));
  // Renaming within one directory replaces any existing archive of that name in a single step. The
  // staging folder's destructor then removes whatever remains.
  if (::rename(built.c_str(), target.c_str()) != 0)
    throw std::runtime_error(fmt::format("Cannot move archive '{}' to '{}': {}", built.string(), target.string(), std::strerror(errno)));
  if (delete_source_) {
    // The source is removed only after the archive stands under its final name.
    fs::remove_all(source_, ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot remove '{}': {}", source_.string(), ec.message()));
  }
  return true;
}

void Archiver::write_built_in(const fs::path& out_file, const fs::path& shown_as, const fs::path& parent,
                              const std::string& member) const {
  if (compress_format_ != "zip" && compress_format_ != "tar" && compress_format_ != "gztar" && compress_format_ != "bztar")
    throw std::runtime_error(fmt::format("unknown archive format '{}'", compress_format_));
  // Names as UTF-8 whatever the process locale says.
  ThreadLocale utf8("C.UTF-8");
  ArchiveWriter writer(compress_format_, out_file, shown_as);
  // The source folder itself becomes the top-level entry, stored under its member name.
  writer.add_tree(parent / member, member);
  writer.finish();
}

void Archiver::write_with_tar(const fs::path& work_dir, const fs::path& parent, const std::string& member) const {
  const std::string base_name = fs::path(destination_).filename().string();
  // -Z (compress) is the flag for any other extension. Tar writes member plus extension inside
  // work_dir and changes to parent before adding base_name, while make_archive later expects
  // base_name plus extension.
  std::string flags = "-cZf";
  const std::string ext = get_extension();
  if (ext == "tar") flags = "-cf";
  if (ext == "tar.gz") flags = "-czf";
  if (ext == "tar.bz2") flags = "-cjf";
  // No shell is involved, so names need no quoting. run_auxiliary throws only when tar cannot
  // start; if tar leaves no output, the chmod in make_archive raises the error.
  run_auxiliary({"tar", flags, member + "." + ext, "-C", parent.string(), base_name}, work_dir);
}

}  // namespace vela::gleanix
