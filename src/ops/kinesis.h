// Kinesis streaming destinations: the four operations (declared in ops.h)
// and the delivery that sends each change of a table to its destinations
// with Kinesis's PutRecords, in the record format DynamoDB sends.
//
// The changes come from the table's delivery queues (engine/kinesis_queue.h),
// written in the batch of each change, so delivery is at least once across
// crashes and outages of the endpoint. A PutRecords carries at most one
// change of each item, and a change is removed from its queue only once the
// endpoint took it, so one item's changes arrive in the order they were
// made; a failure is retried with back-off (100 ms doubling up to 10 s).
//
// Conventions: a Kinesis_Delivery belongs to main (or a test), is started
// once after the engine opens and stopped before the engine closes; the
// Engine must outlive it. Nothing is thrown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "kinesis/kinesis_client.h"

inline constexpr size_t kinesis_batch_records = 500;     // PutRecords' limit
inline constexpr size_t kinesis_batch_bytes = 4 << 20;   // under PutRecords' 5 MiB
inline constexpr double kinesis_backoff_first = 0.1;     // seconds before the first retry
inline constexpr double kinesis_backoff_max = 10;        // seconds between retries, at most

struct Kinesis_Delivery {
  Engine* engine = nullptr;
  Kinesis_Config config;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // with `wake`, the thread's wait between rounds
  std::condition_variable wake;
  std::thread thread;
  ~Kinesis_Delivery();  // stops the thread if it still runs
};

// Starts the thread (and sets engine->kinesis_delivery, so changes queue).
void kinesis_delivery_start(Kinesis_Delivery* d, Engine* engine, Kinesis_Config config);

// Asks the thread to stop and waits for it; a PutRecords under way is cut
// off (its changes stay queued and go after the next start).
void kinesis_delivery_stop(Kinesis_Delivery* d);

// One round at `now` (epoch seconds): every queue of an active destination
// not waiting out a back-off is sent from its start, and the queues of
// destinations no longer active are dropped. Returns the records delivered.
// For the thread and for tests.
size_t kinesis_delivery_round(Kinesis_Delivery* d, double now);
