#pragma once
// libarchive, loaded when the first archive is written rather than at every start of the
// program (it pulls in XML, ICU and half a dozen compressors). Code includes <archive.h> and
// <archive_entry.h> for types and constants only and calls libarchive through this table.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <string>

#include "utils/shared_library.hpp"

namespace vela::gleanix {

// The libarchive functions the archiver uses.
struct ArchiveLibrary {
  archive* (*write_new)();
  int (*write_free)(archive*);
  int (*write_set_format_zip)(archive*);
  int (*write_set_format_pax_restricted)(archive*);
  int (*write_set_options)(archive*, const char*);
  int (*write_add_filter_gzip)(archive*);
  int (*write_add_filter_bzip2)(archive*);
  int (*write_open_filename)(archive*, const char*);
  int (*write_header)(archive*, archive_entry*);
  la_ssize_t (*write_data)(archive*, const void*, size_t);
  int (*write_finish_entry)(archive*);
  int (*write_close)(archive*);
  const char* (*error_string)(archive*);
  int (*error_number)(archive*);
  archive_entry* (*entry_new)();
  void (*entry_free)(archive_entry*);
  void (*entry_copy_stat)(archive_entry*, const struct stat*);
  void (*entry_copy_pathname)(archive_entry*, const char*);
  void (*entry_copy_symlink)(archive_entry*, const char*);
};

// The soname the program is built against.
inline constexpr const char* ARCHIVE_LIBRARY_NAME = "libarchive.so.13";

// Loads libarchive once per process (thread-safe); it stays loaded until exit. Throws
// utils::LibraryUnavailable, on every call, if it cannot.
const ArchiveLibrary& archive_library();

// The same for a library file of the caller's choice, without the process-wide caching.
ArchiveLibrary load_archive_library(const std::string& file);

}  // namespace vela::gleanix
