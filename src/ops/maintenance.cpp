// The maintenance thread: waits a period on a condition variable (so that a
// stop wakes it at once), runs a pass, and again, until it is stopped. The
// stop flag is also handed to the TTL sweep, which looks at it before each
// item, so a stop during a long pass is not kept waiting for the pass.
#include "ops/maintenance.h"

#include "console.h"
#include "engine/backups.h"
#include "engine/history.h"
#include "engine/streams.h"

namespace {

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void maintenance_run(Maintenance* m) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + m->config.period;
  for (;;) {
    {
      std::unique_lock lock(m->mutex);
      m->wake.wait_until(lock, next, [m] { return m->stopping.load(); });
      if (m->stopping.load()) return;
    }
    // A pass longer than the period is followed by the next one at once;
    // its budget keeps that from turning into a pass without end.
    next = Clock::now() + m->config.period;
    m->in_pass.store(true);
    const Maintenance_Pass pass = maintenance_pass(m, wall_clock_seconds());
    m->in_pass.store(false);
    m->passes.fetch_add(1);
    if (!pass.ok && !m->failing) {
      console_print(Console_Stream::Err, "Background maintenance failed: " + pass.failure);
    }
    m->failing = !pass.ok;
  }
}

}  // namespace

Maintenance::~Maintenance() { maintenance_stop(this); }

void maintenance_start(Maintenance* m, Engine* engine, const Maintenance_Config& config) {
  m->engine = engine;
  m->config = config;
  m->stopping.store(false);
  m->thread = std::thread(maintenance_run, m);
}

void maintenance_stop(Maintenance* m) {
  if (!m->thread.joinable()) return;
  {
    // Set under the mutex, so the thread cannot miss it between its check
    // and its wait.
    std::lock_guard lock(m->mutex);
    m->stopping.store(true);
  }
  m->wake.notify_all();
  m->thread.join();
}

Maintenance_Pass maintenance_pass(Maintenance* m, double now) {
  Maintenance_Pass pass;
  std::string reason;
  if (!ttl_sweep_pass(m->engine, &m->sweep, now, m->config.ttl_budget, &m->stopping, &pass.ttl,
                      &reason)) {
    pass.ok = false;
    pass.failure = "Time to Live sweep: " + reason;
  }
  if (m->stopping.load()) return pass;
  const Error e = streams_trim(m->engine, now, m->config.trim_budget, &pass.trimmed);
  if (e != Error::None) {
    if (!pass.ok) pass.failure += "; ";
    pass.ok = false;
    pass.failure += "stream trim: ";
    pass.failure += error_name(e);
  }
  if (m->stopping.load()) return pass;
  Error history = history_trim(m->engine, static_cast<int64_t>(now * 1000),
                               m->config.history_budget, &pass.history_trimmed);
  if (history == Error::None) history = backups_expire(m->engine, now);
  if (history != Error::None) {
    if (!pass.ok) pass.failure += "; ";
    pass.ok = false;
    pass.failure += "history trim: ";
    pass.failure += error_name(history);
  }
  return pass;
}
