/*
 * Builds a table of function pointers to the libarchive calls the archiver uses, and keeps one
 * such table for the whole process. load_archive_library opens the given file and fills each
 * pointer by looking up its symbol name. archive_library builds the table once from the soname the
 * program is built against and hands the same table to every caller, so libarchive is loaded only
 * when an archive is first written.
 */
#include "gleanix/archive_library.hpp"

#include <mutex>
#include <optional>

namespace vela::gleanix {

ArchiveLibrary load_archive_library(const std::string& file) {
  utils::SharedLibrary library(file, "the archive library");
  ArchiveLibrary lib{};
  library.resolve("archive_write_new", lib.write_new);
  library.resolve("archive_write_free", lib.write_free);
  library.resolve("archive_write_set_format_zip", lib.write_set_format_zip);
  library.resolve("archive_write_set_format_pax_restricted", lib.write_set_format_pax_restricted);
  library.resolve("archive_write_set_options", lib.write_set_options);
  library.resolve("archive_write_add_filter_gzip", lib.write_add_filter_gzip);
  library.resolve("archive_write_add_filter_bzip2", lib.write_add_filter_bzip2);
  library.resolve("archive_write_open_filename", lib.write_open_filename);
  library.resolve("archive_write_header", lib.write_header);
  library.resolve("archive_write_data", lib.write_data);
  library.resolve("archive_write_finish_entry", lib.write_finish_entry);
  library.resolve("archive_write_close", lib.write_close);
  library.resolve("archive_error_string", lib.error_string);
  library.resolve("archive_errno", lib.error_number);
  library.resolve("archive_entry_new", lib.entry_new);
  library.resolve("archive_entry_free", lib.entry_free);
  library.resolve("archive_entry_copy_stat", lib.entry_copy_stat);
  library.resolve("archive_entry_copy_pathname", lib.entry_copy_pathname);
  library.resolve("archive_entry_copy_symlink", lib.entry_copy_symlink);
  // The table is returned after `library` leaves scope, so the library must stay loaded for the
  // resolved pointers to remain callable.
  library.keep_loaded();
  return lib;
}

const ArchiveLibrary& archive_library() {
  // load_once builds the table on the first call and returns a reference to that same table
  // afterwards.
  return utils::load_once<ArchiveLibrary>([] { return load_archive_library(ARCHIVE_LIBRARY_NAME); });
}

}  // namespace vela::gleanix
