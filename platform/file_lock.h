#pragma once
// An exclusive lock on a file, for one process at a time. The system releases
// it when the process ends, however it ends (a crash or a kill included), so
// no lock outlives its holder. The file also keeps a short record that the
// holder writes and anyone may read.
//
// Linux: flock on a descriptor that started programs never inherit (a client
// holding it would keep every later launcher waiting). Windows: LockFileEx on
// a byte far beyond the record, so the record itself stays readable.

#include <cstdint>
#include <string>

#include "platform/text.h"

class TFileLock {
 public:
  TFileLock() = default;
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // Opens the file, creating it when missing, in place of one opened before
  // (whose lock goes with it). Only a regular file with no other name is
  // opened, never through a link: anything else at the path (a link, a
  // second name of a file elsewhere, a folder, a pipe) is replaced by a new
  // file, made with the permissions the user's umask leaves. A file this
  // user may only read is opened for reading: its lock still holds, only its
  // record cannot change. False when it cannot be opened; Failure says why.
  bool Open(const Text& path);
  // The system's words for why the last Open failed.
  const std::string& Failure() const { return _failure; }
  // The record of the lock file at the path, read as Open would take the
  // file ("" for anything else there), without opening it for the lock.
  static std::string ReadRecordAt(const Text& path);
  // Takes the lock when it is free; never waits. True once this object holds it.
  bool TryLock();
  // The record, "" when there is none or the file is not open.
  std::string ReadRecord() const;
  // Replaces the record (a few bytes, written at once).
  void WriteRecord(const std::string& record);
  // Lets go of the file and the lock.
  void Close();

 private:
  std::intptr_t _handle = -1;
  bool _held = false;
  std::string _failure;
};
