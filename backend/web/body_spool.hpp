// Reading the body of an upload (a streamed-body route,
// RouteOptions::streamed_body), which the server has read whole into its
// spool before the handler runs: whole into memory when it is small, or to
// a file in pieces (or moved there whole) when it is an upload, so that a
// large upload is never held in memory. On an ordinary route the same calls
// read the body the server has read into memory. Each call reads the body
// from its start, so a handler may read it more than once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace web {

// The piece in which a body is read and written.
inline constexpr std::size_t kSpoolPieceBytes = 256 * 1024;

// Reads the body into request.body (so that json() and form() read it).
// More than `max_bytes`, or a body past its route's limit, throws
// HttpError(413) with nothing kept.
void read_streamed_body(Request& request, std::size_t max_bytes);

// What a spool wrote.
struct SpoolResult {
  std::uint64_t bytes = 0;     // written to the file (at most the cap)
  bool too_large = false;      // the body went past the cap; the file holds the first bytes only
  bool write_failed = false;   // the file could not be created or written (full disk, rights)
  std::string write_error;
};

// Writes the whole body to a new file `destination` (created, never
// replaced: mode 0600): the spool file itself when the body is in one on the
// same file system, else in pieces of kSpoolPieceBytes. Throws
// HttpError(413) for a body past its route's limit, with nothing written.
SpoolResult spool_body_to_file(Request& request, const std::filesystem::path& destination, std::uint64_t max_bytes);

// A multipart/form-data body whose one file field is written to a file:
// the other fields are kept in memory (each at most `max_field_bytes`).
struct SpoolFormOptions {
  std::string file_field;                                   // e.g. "file"
  // Whether to keep a file of this name; a refused file is read and dropped.
  std::function<bool(const std::string& filename)> accept_file;
  std::filesystem::path destination;                        // created on the file part's first byte
  std::uint64_t max_file_bytes = 0;
  std::size_t max_field_bytes = 64 * 1024;
  std::size_t max_parts = 100;
  // A second, small file field kept in memory (e.g. a still picture beside a
  // video): its first `max_memory_file_bytes` bytes are kept, the rest read
  // and dropped, so the caller sees whether it was longer.
  std::string memory_file_field;
  std::size_t max_memory_file_bytes = 0;
};
struct SpooledForm {
  std::map<std::string, std::string> fields;  // first value of each name
  bool file_present = false;                  // the file field came with a file name
  bool file_accepted = false;                 // ... and accept_file took it: `file` describes it
  std::string filename;
  std::string file_content_type;  // the file part's Content-Type header as sent ("" when none)
  SpoolResult file;
  bool memory_file_present = false;  // the memory file field came with a file name
  std::string memory_file;           // its first max_memory_file_bytes bytes
};
// Throws HttpError(400) for a body that is not multipart/form-data or is
// malformed, HttpError(413) for a field above its bound, too many parts or
// a body past its route's limit.
SpooledForm spool_multipart_form(Request& request, const SpoolFormOptions& options);

// Whether the request's body is multipart/form-data.
bool is_multipart_form(const Request& request);

// Test seam: runs before every write of a file these calls make (not of the
// server's own spool); a std::system_error it throws fails that write with
// its error, as a full disk does. An empty function removes it.
void set_spool_write_seam(std::function<void(const std::filesystem::path&)> before_write);

}  // namespace web
