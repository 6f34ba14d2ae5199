// Worker event loops and the per-connection state machine (internal to the server).
#pragma once

#include <cstdint>

#include "http/server.h"

struct Worker_Pool;

// Starts `count` workers (>= 1) serving with `server`'s handler. The first
// also runs the accept loop on `listen_fd`: it hands each new connection to
// the next worker in turn, itself included. Null when a worker's loop could
// not be set up.
Worker_Pool* worker_pool_start(Server* server, int count, int listen_fd);

// Stops accepting, lets requests in progress finish within grace_ms, closes
// every connection, joins the workers and frees the pool.
void worker_pool_stop(Worker_Pool* pool, int64_t grace_ms);
