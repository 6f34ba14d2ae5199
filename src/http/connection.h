// Worker event loops and the per-connection state machine (internal to the server).
#pragma once

#include <memory>

#include "http/server.h"

struct Worker;

// Starts config.worker_threads workers (>= 1) serving with `server`'s handler.
// Null when a worker's loop could not be set up.
struct Worker_Pool;
Worker_Pool* worker_pool_start(Server* server, int count);
// Hands a new connection (non-blocking) to the next worker in turn.
void worker_pool_add_connection(Worker_Pool* pool, int fd);
// Stops accepting work, lets requests in progress finish within grace_ms,
// closes every connection, joins the workers and frees the pool.
void worker_pool_stop(Worker_Pool* pool, int64_t grace_ms);
