// The process and its machine, a room of the system boundary (util_sys.h):
// the signals that end a command, threads, the process's limits, and the
// names of the machine and its user. Nothing above the boundary reads errno
// or calls the system directly.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util_error.h"

namespace drelk {

// ---- This machine ----

// The system's host name (gethostname); none when it cannot be had.
std::optional<std::string> systemHostName();
// The machine's hardware name as uname -m prints it (uname); none when it
// cannot be had.
std::optional<std::string> machineName();
// The login name of the real user id (getpwuid_r); none when the user has
// no entry.
std::optional<std::string> realUserName();

// ---- The signals that end a command ----
//
// SIGINT, SIGTERM and SIGHUP. Their handler removes the files armed (a
// temporary file, the note of work not begun) and then lets the signal end
// the process as it would have. A signal that was ignored when the process started (as under nohup)
// stays ignored. Every thread the process starts holds them (startThread),
// so they reach the main thread alone, whose holds are then the holds of
// the process.

// Holds the ending signals for the calling thread while it lives: one that
// comes meanwhile is delivered once it ends.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Makes path a file an ending signal removes, installing the handler on
// first use. Call with the signals held, right after the file is made, so
// that no moment passes with the file unknown to the handler. A path too
// long for the handler's buffer, or one more than the three that may be
// armed at once, is not armed (the file would stay behind).
void armRemovalOnSignal(const std::string& path);
// path is no longer one to remove (it was renamed or removed).
void disarmRemovalOnSignal(const std::string& path);
// No armed file is one to remove any more: what they stood for has begun.
void disarmRemovalOnSignal();
// Empty directories an ending signal removes after the armed files, in the
// order given (the deepest first), each only while it is empty; at most
// four, replacing those given before. Call with the signals held.
void removeEmptyDirectoriesOnSignal(const std::vector<std::string>& dirs);

// ---- The machine ----

// What tells this machine from others that share a home: its machine id
// where the system keeps one (/etc/machine-id, /var/lib/dbus/machine-id;
// the host's UUID on macOS), else its host name; "" where there is
// neither.
std::string machineIdentity();

// ---- Threads ----

// A thread of this process, joined on destruction.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&&) = delete;
  Thread(const Thread&) = delete;
  ~Thread();
  void join();

 private:
  friend Result<Thread> startThread(size_t stackBytes, std::function<void()> body);
  struct Start;
  std::unique_ptr<Start> start_;
  bool running_ = false;
};

// Starts a thread with a stack of stackBytes running body, with the ending
// signals held in it from its first instruction. Fails with "cannot start a
// thread: reason" when the system refuses (no memory, a process limit).
Result<Thread> startThread(size_t stackBytes, std::function<void()> body);

// The processors this process may run on; at least one.
size_t usableProcessors();
// The soft limit of open descriptors; none when unlimited.
std::optional<std::uint64_t> descriptorLimit();
// The bytes of address space this process may still map under its soft
// limit; none when unlimited. Where the system does not say how much is
// mapped already, the whole limit.
std::optional<std::uint64_t> addressSpaceLeft();
// The block reads of the calling thread so far, where the system counts
// them; none elsewhere.
std::optional<long> threadBlockReads();

}  // namespace drelk
