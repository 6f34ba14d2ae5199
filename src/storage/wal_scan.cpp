// The write-ahead log reader behind wal_scan_dir: RocksDB's log format read
// the way its own reader judges it when a store opens with the recovery mode
// that tolerates only a cut-off end (see db.cpp), so that a damage reported
// here is one that keeps the store from opening.
//
// What the open refuses, and this reader reports: a checksum mismatch
// anywhere, a record running past its block before the log's last block, a
// record type that does not exist, and fragments out of order (a MIDDLE or
// LAST without a FIRST, a FIRST or FULL while a record is open). What it
// tolerates: the log ending inside a header or a record, and a zero-filled
// rest of a block (preallocated space).
#include "storage/wal_scan.h"

#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <utility>

namespace {

constexpr uint64_t block_bytes = 32768;          // the log is read in blocks of this size
constexpr size_t legacy_header_bytes = 7;        // CRC (4), length (2), type (1)
constexpr size_t recyclable_header_bytes = 11;   // and the log number (4)
constexpr size_t batch_header_bytes = 12;        // sequence number (8), count (4)
constexpr uint32_t crc_mask_delta = 0xa282ead8;  // RocksDB's masking of stored CRCs

enum Record_Type : unsigned {
  zero_type = 0,
  full_type = 1,
  first_type = 2,
  middle_type = 3,
  last_type = 4,
  recyclable_full_type = 5,
  recyclable_last_type = 8,
  set_compression_type = 9,  // a log's compression setting, not a write batch
};

uint32_t unmask(uint32_t masked) {
  const uint32_t rot = masked - crc_mask_delta;
  return (rot >> 17) | (rot << 15);
}

uint32_t fixed32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// One log read front to back. The first damage found is kept; from there on
// (and, with counting set, from the start) every readable write batch is
// counted, resuming after a record whose checksum fails and at the next
// block after any other damage.
struct Log_Reader {
  bool counting = false;  // counting batches (after a damage, here or in an earlier log)
  bool damaged = false;
  uint64_t damage_offset = 0;
  std::string what;
  uint64_t batches = 0;
  uint64_t writes = 0;

  bool in_record = false;
  bool resyncing = false;  // after a damage: fragments without their start are skipped
  std::string head;        // the open record's first bytes, up to its batch header

  void damage(uint64_t offset, std::string text) {
    if (!damaged && !counting) {
      damaged = true;
      damage_offset = offset;
      what = std::move(text);
    }
    counting = true;
    resyncing = true;
    in_record = false;
    head.clear();
  }

  void append(std::string_view payload) {
    if (head.size() < batch_header_bytes) {
      head.append(payload.substr(0, batch_header_bytes - head.size()));
    }
  }

  void complete() {
    in_record = false;
    if (counting && head.size() >= batch_header_bytes) {
      batches++;
      writes += fixed32(head.data() + 8);
    }
    head.clear();
  }

  // A physical record with a good checksum.
  void record(unsigned type, std::string_view payload, uint64_t offset) {
    if (type >= recyclable_full_type && type <= recyclable_last_type) type -= 4;
    switch (type) {
      case full_type:
      case first_type:
        if (in_record) damage(offset, "a record without its end");
        resyncing = false;
        in_record = true;
        head.clear();
        append(payload);
        if (type == full_type) complete();
        return;
      case middle_type:
      case last_type:
        if (!in_record) {
          if (!resyncing) damage(offset, "a record without its start");
          return;
        }
        append(payload);
        if (type == last_type) complete();
        return;
      case set_compression_type:
        return;
      default:
        damage(offset, "unknown record type " + std::to_string(type));
    }
  }

  // One block at `base`; `last` when it is the log's final block (the end
  // of the file lies inside it). False once the log's end has been reached.
  bool block(std::string_view bytes, uint64_t base, bool last) {
    size_t pos = 0;
    while (bytes.size() - pos >= legacy_header_bytes) {
      const char* h = bytes.data() + pos;
      const uint32_t length = static_cast<unsigned char>(h[4]) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(h[5])) << 8);
      const unsigned type = static_cast<unsigned char>(h[6]);
      const bool recyclable = type >= recyclable_full_type && type <= recyclable_last_type;
      const size_t header = recyclable ? recyclable_header_bytes : legacy_header_bytes;
      if (type == zero_type && length == 0)
        return true;  // preallocated zeros: the rest of the block
      if (pos + header + length > bytes.size()) {
        if (last) return false;  // cut off at the end: the log is whole up to here
        damage(base + pos, "bad record length");
        return true;
      }
      const std::string_view covered(h + 6, header - 6 + length);  // type, log number, payload
      if (wal_crc32c(covered) != unmask(fixed32(h))) {
        // The length fits the block, so the next record most likely starts
        // after it; if the length itself was hit, the records read from
        // there fail their checksums until the block ends.
        damage(base + pos, "checksum mismatch");
        pos += header + length;
        continue;
      }
      record(type, std::string_view(h + header, length), base + pos);
      pos += header + length;
    }
    return !last;
  }
};

// Reads the log at `path` through `reader`; false when it cannot be read.
bool read_log(const std::string& path, Log_Reader* reader, uint64_t* size, std::string* error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  *size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  std::string buffer(block_bytes, '\0');
  for (uint64_t base = 0; base < *size; base += block_bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block_bytes, *size - base));
    if (!in.read(buffer.data(), static_cast<std::streamsize>(n))) {
      *error = "read failed at byte " + std::to_string(base);
      return false;
    }
    if (!reader->block(std::string_view(buffer.data(), n), base, base + n >= *size)) break;
  }
  return true;
}

// The numbered *.log files of `dir`, in the order of their numbers.
std::vector<std::pair<uint64_t, std::string>> log_files(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> logs;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return logs;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".log") continue;
    const std::string_view digits = name.substr(0, name.size() - 4);
    if (digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    logs.emplace_back(std::stoull(std::string(digits)), std::string(name));
  }
  closedir(d);
  std::sort(logs.begin(), logs.end());
  return logs;
}

}  // namespace

uint32_t wal_crc32c(std::string_view data, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char c : data) crc = table[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

WAL_Damage wal_scan_dir(const std::string& dir) {
  WAL_Damage result;
  for (const auto& [number, name] : log_files(dir)) {
    Log_Reader reader;
    reader.counting = result.found;
    uint64_t size = 0;
    std::string error;
    if (!read_log(dir + "/" + name, &reader, &size, &error) && !result.found) {
      result.found = true;
      result.file = name;
      result.what = "unreadable: " + error;
      continue;
    }
    if (reader.damaged && !result.found) {
      result.found = true;
      result.file = name;
      result.offset = reader.damage_offset;
      result.size = size;
      result.what = reader.what;
    }
    result.batches_after += reader.batches;
    result.writes_after += reader.writes;
  }
  return result;
}
