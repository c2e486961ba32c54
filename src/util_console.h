// The console: report lines on standard output, the error line on standard
// error, and the one buffered reader of standard input with the prompts
// that read from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util_error.h"

namespace drelk {

// Writes all of text to standard output at once. A failure is returned as
// "write stdout: %s" and is also kept (outputFailure), so that the command
// ends with it even where a caller cannot pass it on, as a prompt cannot.
Error writeOut(std::string_view text);
// Writes all of text to standard error at once; a failure is returned as
// "write stderr: %s".
Error writeErr(std::string_view text);
// The first failure of writeOut in this process, or success.
const Error& outputFailure();
// Writes out what the C library holds for standard output, as a package
// script's print and io.write leave it, so that it comes out where the
// script wrote it among the lines writeOut writes at once. A failure is
// the script's own and is not reported.
void flushLibraryOutput();

// The one buffered reader of standard input (4096-byte buffer).
class Reader {
 public:
  // Forgets the input buffered so far, as if the reader were new.
  void reset() { start_ = end_ = 0; }
  // Reads up to and including the next line feed into line. At the end of
  // input, or on a read failure, before a line feed, line holds the bytes
  // read so far and the error is errEndOfInput or the read failure.
  Error readLine(std::string& line);

 private:
  static constexpr size_t kBufferSize = 4096;
  char buffer_[kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

// What readLine returns at the end of input; recognised with Error::is.
extern const Error errEndOfInput;

// The process's reader, created on first use and kept until exit.
Reader& newReader();

// Whether drelk may ask its user anything: not once askNothing was called
// (the command line's --no-input), nor while DRELK_NO_INPUT is "1" in the
// environment. Every question then takes its safe answer, unasked: the
// prompts below their defaults.
void askNothing();
bool mayAsk();

// Asks "label [def]: " (or "label: " without a default) and returns the
// trimmed answer, or def when the answer is empty or the input has ended (a
// last line without its line feed counts as an answer). Fails only when the
// question cannot be shown, with its write failure, before anything is read.
Result<std::string> promptWithDefault(std::string_view label, const std::string& def);
// Asks "message [Y/n]: " (def true) or "message [y/N]: " and returns the
// answer: "y" or "yes" in any case means yes, an empty line def, anything
// else no. Fails with the read failure, errEndOfInput included, even after a
// partial answer; or with the write failure of the question, before
// anything is read.
Result<bool> promptYesNo(std::string_view message, bool def);

}  // namespace drelk
