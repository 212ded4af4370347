/*
 * Builds test input at run time: repeatable pseudo-random bytes, plain files, and tar.gz or zip
 * archives. A test lists its Entry values and writeArchive turns them, in list order, into headers
 * and data, with links, folders and devices made from the same struct. Names and link targets go
 * in exactly as given, so a test can also pack paths that an unpacker has to refuse.
 */
#pragma once
// Archives and files the on-box model tests make at run time.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace th::test {

// The first field that is set decides the kind, in the order link, hardlink, dir, device; with
// none set the entry is a regular file, even with an empty body.
struct Entry {
  std::string name;
  std::string body;        // a regular file's contents
  std::string link;        // a symbolic link's target
  std::string hardlink;    // a hard link's target
  bool dir = false;
  bool device = false;
};

// The same n and seed give the same bytes, so a digest can be computed again later. For n = 10 the
// second draw supplies just its two lowest bytes.
inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = g();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = char(v >> (8 * k));
  }
  return s;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes a gzip-compressed tar (zip = false) or a zip archive of the entries.
inline void writeArchive(const std::string& path, const std::vector<Entry>& entries, bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, 0755);
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.hardlink.c_str());
    } else if (e.dir) {
      archive_entry_set_filetype(en, AE_IFDIR);
    } else if (e.device) {
      archive_entry_set_filetype(en, AE_IFCHR);
      archive_entry_set_rdev(en, makedev(1, 3));
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      // The size is part of the header, so it has to be known before archive_write_header runs.
      archive_entry_set_size(en, la_int64_t(e.body.size()));
    }
    archive_write_header(a, en);
    if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace th::test
