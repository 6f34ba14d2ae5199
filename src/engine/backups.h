// Backups and restores (layout.md, "backups" and "restores"): the backup
// descriptors, the jobs that copy a table as of a cut into a backup and a
// backup (or a table as of a cut) into a new table, the pins that make a
// table keep history while a job reads it as of a cut, and the runner that
// does the jobs in the background, in bounded steps, resuming after a restart.
//
// Conventions: the registry lives in the Engine and is safe to use from
// several threads. Backup_Defs are immutable once published (a change makes
// a new one). The runner is one thread, started by the first job and stopped
// by backup_jobs_stop before the store closes. Failures return an Error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/catalog.h"
#include "storage/db.h"

struct Engine;

inline constexpr size_t backup_step_items = 1000;  // items one step of a job copies

enum class Backup_Type : uint8_t { User, System };
enum class Backup_Status : uint8_t { Creating, Available };

struct Backup_Def {
  uint64_t number = 0;  // the key space's number, in creation order
  std::string id;       // the ARN's last part: 13-digit milliseconds, '-', 8 hex digits
  std::string name;
  Backup_Type type = Backup_Type::User;
  Backup_Status status = Backup_Status::Creating;
  double created = 0;  // epoch seconds
  double expires = 0;  // a SYSTEM backup's end, epoch seconds; 0 for USER
  std::string table_name;
  uint64_t table_id = 0;
  std::string table_def;        // the source's definition, as the catalog stores it
  uint64_t cut = 0;             // the stamp the backup is a copy of the table as of
  bool source_deleted = false;  // taken by DeleteTable: the source's ranges wait for the copy
  std::string position;         // the last item key suffix copied
  int64_t items = 0;            // copied so far; the backup's when AVAILABLE
  int64_t bytes = 0;
};

using Backup_Ref = std::shared_ptr<const Backup_Def>;

// A restore into a new table, from a backup (backup_number) or from a table
// as of a cut (source_table_id, cut).
struct Restore_Job {
  uint64_t table_id = 0;  // the restored table
  std::string table_name;
  uint64_t backup_number = 0;  // 0: a point-in-time restore
  uint64_t source_table_id = 0;
  uint64_t cut = 0;
  std::string position;  // the last item key suffix restored
};

struct Backup_Registry {
  std::mutex mutex;  // guards everything below
  std::map<uint64_t, Backup_Ref> backups;
  uint64_t next_number = 1;
  std::map<uint64_t, Restore_Job> restores;          // by restored table id
  std::map<uint64_t, std::multiset<uint64_t>> pins;  // table id → the cuts jobs read it as of
  std::atomic<size_t> pin_count{0};                  // pins over every table, for the write path
  // The runner: jobs queued (a backup number, or a restored table id with
  // the restore flag), its thread, its wake-up and stop.
  struct Job {
    bool restore = false;
    uint64_t id = 0;
  };
  std::deque<Job> queue;
  std::condition_variable wake;
  std::thread runner;
  bool stopping = false;
  ~Backup_Registry();
};

// Reads every descriptor and restore job, pins the tables their cuts read,
// raises the stamp counter above the stored cuts and queues the jobs cut off
// by the last stop. Called by engine_open.
Error backups_load(Engine* engine, std::string* reason);

// Stops the runner and waits for it; the jobs resume after a restart.
void backup_jobs_stop(Engine* engine);

// Whether a job reads the table as of a cut, and the smallest such cut
// (UINT64_MAX when none).
bool backup_pinned(Engine* engine, uint64_t table_id);
uint64_t backup_jobs_min_cut(Engine* engine, uint64_t table_id);

// ---- backups ----

// A new backup of `table` at `now`, its number and id given out, its cut
// taken (call it while holding Writers_Hold) and the table pinned at the
// cut. Nothing is stored: store backup_def_key/backup_def_encode in the
// batch of the change it goes with (or alone), then backup_publish.
Backup_Def backup_make(Engine* engine, const Table_Def& table, std::string_view name,
                       Backup_Type type, double now);
// Drops the pin of a backup made but not stored (its batch failed).
void backup_unpin(Engine* engine, uint64_t table_id, uint64_t cut);

// Publishes a stored backup and queues its copy.
void backup_publish(Engine* engine, Backup_Def def);

// Stores the backup alone, then publishes it.
Error backup_store(Engine* engine, Backup_Def def);

Backup_Ref backup_find(Engine* engine, std::string_view id);
std::vector<Backup_Ref> backups_list(Engine* engine);  // in creation order
// Whether a restore reads the backup.
bool backup_in_restore(Engine* engine, uint64_t number);

// Removes the backup's descriptor and items (one range delete).
Error backup_delete(Engine* engine, uint64_t number);

// Removes the SYSTEM backups past their expiry.
Error backups_expire(Engine* engine, double now);

// ---- restores ----

// The hook that stores the restore job in the batch that creates the
// restored table (catalog_create), the job's table id filled in from the
// definition. `job` must outlive the call.
Catalog_Extra_Keys restore_job_keys(Restore_Job* job);
// Registers a stored job (pinning its source for a point-in-time restore,
// which the caller did under Writers_Hold with restore_pin) and queues it.
void restore_publish(Engine* engine, Restore_Job job);
void restore_pin(Engine* engine, uint64_t source_table_id, uint64_t cut);

// ---- stored forms, exposed for tests ----

std::string backup_def_key(uint64_t number);
std::string backup_def_encode(const Backup_Def& def);
std::optional<Backup_Def> backup_def_decode(std::string_view json);

// Runs the queued jobs to their end on the calling thread (tests).
void backup_jobs_run(Engine* engine);
