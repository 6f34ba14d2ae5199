// A reader of RocksDB's write-ahead log files (the *.log files of a store),
// used only to explain a store that does not open: where a log is damaged,
// and how many write batches after that point a recovery would drop.
//
// The format is RocksDB's published log format: 32 KiB blocks of physical
// records (a masked CRC-32C, a 2-byte length, a type, and for the recyclable
// types a 4-byte log number), a logical record being one FULL record or
// FIRST, MIDDLE..., LAST; each logical record of a WAL is a write batch whose
// payload starts with its sequence number (8 bytes) and its count of writes
// (4 bytes), both little-endian.
//
// Conventions: nothing here writes; the scan reads each file once, front to
// back. A log that merely ends inside a record (a write cut off by a crash)
// is whole up to that record: that is not damage, as RocksDB treats it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WAL_Damage {
  bool found = false;
  std::string file;     // the log's name within the store directory ("000012.log")
  uint64_t offset = 0;  // the damaged physical record's first byte
  uint64_t size = 0;    // the log's size in bytes
  std::string what;     // "checksum mismatch", "bad record length", ...
  // Readable write batches after the damage, in that log and in every later
  // one: what a recovery to the last consistent point drops (a batch whose
  // start lies in the damaged stretch is not counted).
  uint64_t batches_after = 0;
  uint64_t writes_after = 0;  // the writes those batches hold
};

// The first damage in the logs of the store directory `dir`, taken in the
// order of their numbers; found is false when every log is whole (or merely
// cut off at its end), or there are none. A log that cannot be read counts
// as damaged at offset 0, with the system's reason.
WAL_Damage wal_scan_dir(const std::string& dir);

// CRC-32C (Castagnoli) of `data`, continuing from `crc` (0 to start).
uint32_t wal_crc32c(std::string_view data, uint32_t crc = 0);
