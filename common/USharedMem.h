// Presence markers: a named block that exists while a process holds it tells
// every other process of the user's session that its owner runs.
//
// A block is a lock file in the user's runtime folder (platform/runtime_dir.h)
// that each holder keeps under a shared flock for as long as it holds the
// block. The block exists while at least one process holds it and vanishes
// with the last one, however that one ends: the kernel drops the lock of a
// process that dies, even by SIGKILL, so a file left behind without a holder
// counts as absent. Since the runtime folder is the user's alone (0700),
// blocks are per user: processes of other users neither see nor reach them.
//
// Nobody reads a block's content, so nothing is mapped: the file of a block
// its first holder made is sized to BlockSize, which is otherwise only
// informative. The file's name is the block's name encoded so that no name
// can leave the folder (see MarkerFileName). Descriptors are close-on-exec:
// a program started by a holder does not hold its blocks.
//
// Opening fails with ESharedMemory "No se pudo manejar la creación del
// archivo de mapeo (Error: <errno> - <message>)". One object belongs to one
// thread; separate objects, in this process or others, may be used at once,
// and two objects of one name in one process see each other as two holders.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/fs_access.h"

namespace orvex {

class ESharedMemory : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file name of block `name` in the runtime folder. A name without a
// namespace lives in the session's own, so "Local\X" and "X" name one block;
// any other name ("Global\X") is kept whole. The name's bytes follow
// "marker-", each one outside [A-Za-z0-9_-] written as "%" and two upper
// hexadecimal digits; when that would be longer than a file name may be,
// "marker=" and the hexadecimal SHA-256 digest of the name follow instead.
// Names are compared with regard to case.
std::string MarkerFileName(const std::string& name);

// Opening a block and closing it again is how a process asks whether the
// block exists: BlockExists answers, and the probe held it only meanwhile.
class TSharedMemory {
 public:
  // No block is open until both a name and a size above zero are set.
  TSharedMemory() = default;
  // Releases the block (errors are dropped).
  ~TSharedMemory();
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;

  const std::string& BlockName() const { return block_name_; }
  // A different name closes the current block and opens the new one. Throws
  // ESharedMemory when either fails; the name is kept and no block is open.
  void SetBlockName(const std::string& name);

  int32_t BlockSize() const { return block_size_; }
  // A different size closes the current block and opens it again, as
  // SetBlockName does.
  void SetBlockSize(int32_t size);

  // Whether another holder held the block when this object opened it.
  bool BlockExists() const { return block_exists_; }

 private:
  void OpenBlock();
  void CloseBlock();
  bool Holds() const { return file_.valid(); }

  std::string block_name_;
  int32_t block_size_ = 0;
  bool block_exists_ = false;
  UniqueFd folder_;  // the runtime folder, to remove the file as the last holder
  UniqueFd file_;    // the block's file, under a shared lock while held
  std::string file_name_;
};

// Whether some process holds block `name` now, asked without opening the
// block (so the question never makes it exist for a process starting at the
// same moment). False when the runtime folder cannot be opened.
bool BlockHeld(const std::string& name);

}  // namespace orvex
