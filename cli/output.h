// Where the tool writes the basis: standard output, a device or pipe named
// by -o (written directly), or a regular file, written through a temporary
// file beside it and renamed into place, so that a failed or stopped run
// leaves it as it was.
#pragma once

#include <string>
#include <vector>

struct output_target {
  std::string path;        // empty: standard output
  std::string temp;        // the temporary file, while it exists
  int fd = -1;
  bool replace = false;    // written through temp
  int slot = 0;            // where the signal handlers find temp's name
};

// Opens the target named by -o (empty or "-": standard output); refuses the
// input file itself.  On failure returns false with the reason in *error.
bool output_open(const std::string &path, const std::string &input, output_target *out, std::string *error);
// Writes all of text; false on a write error (errno set).
bool output_write(output_target *out, const std::string &text);
// Writes the texts one after the other, many in one call, from where they
// lie.
bool output_write(output_target *out, const std::vector<std::string> &texts);
// Ends a successful run: closes and renames into place.  False with errno
// set when that fails (the temporary file is then removed).
bool output_commit(output_target *out);
// Ends a failed run: the temporary file is removed.
void output_discard(output_target *out);
// Async-signal-safe: removes the temporary file, if any.
void output_discard_now();
