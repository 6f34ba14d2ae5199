// The background maintenance: one thread that runs a pass every period while
// the server runs. A pass sweeps the tables with Time to Live for expired
// items (ops/ttl.h), removes the stream records older than their
// retention (streams_trim, engine/streams.h), the history no restorable
// moment needs (history_trim, engine/history.h) and the SYSTEM backups
// past their expiry, each within its budget, so a
// pass is short and the work of a large table spreads over several.
//
// Conventions: a Maintenance belongs to main (or a test), is started once
// after the engine opens and stopped before the engine and its store close;
// the Engine must outlive it. Stopping wakes the thread from its wait and
// ends a pass under way at its next item, so it returns promptly. A failing
// pass prints one line on standard error (once, until a pass succeeds again)
// and the next pass tries again; nothing is thrown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "ops/ttl.h"

inline constexpr size_t stream_trim_budget = 10000;  // stream records one pass removes, at most
inline constexpr size_t history_trim_budget = 20000;  // history records one pass reads, at most

struct Maintenance_Config {
  std::chrono::milliseconds period{1000};  // from the start of one pass to the start of the next
  size_t ttl_budget = ttl_pass_budget;     // items the TTL sweep reads per pass
  size_t trim_budget = stream_trim_budget;
  size_t history_budget = history_trim_budget;
};

// What one pass did; `failure` says why when `ok` is false.
struct Maintenance_Pass {
  Ttl_Pass ttl;
  size_t trimmed = 0;  // stream records removed
  size_t history_trimmed = 0;  // history records read by the trim (those past the window go)
  bool ok = true;
  std::string failure;
};

struct Maintenance {
  Engine* engine = nullptr;
  Maintenance_Config config;
  Ttl_Sweep sweep;  // the passes' own: one pass at a time uses it
  std::atomic<bool> stopping{false};
  std::atomic<bool> in_pass{false};  // a pass is under way
  std::atomic<uint64_t> passes{0};   // passes the thread has finished
  std::mutex mutex;                  // with `wake`, the thread's wait between passes
  std::condition_variable wake;
  std::thread thread;
  bool failing = false;  // the last pass failed and said so

  ~Maintenance();  // stops the thread if it still runs
};

// Starts the thread; its first pass comes one period after the start. Call
// it once per Maintenance.
void maintenance_start(Maintenance* m, Engine* engine, const Maintenance_Config& config = {});

// Asks the thread to stop, wakes it and waits for it to end. Does nothing
// when it was never started or has stopped already.
void maintenance_stop(Maintenance* m);

// One pass at `now` (epoch seconds), as the thread runs it: the TTL sweep,
// then the stream trim, each with its budget from m->config. For the thread
// and for tests; a test calls it without starting the thread.
Maintenance_Pass maintenance_pass(Maintenance* m, double now);
