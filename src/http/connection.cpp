// Worker event loops and the connection state machine.
//
// Each worker owns an epoll set, the connections handed to it, one receive
// buffer and a small pool of request arenas. A connection's bytes are parsed
// straight from the worker's receive buffer; only a request that is still
// incomplete when the buffer has been used up is copied into the
// connection's own buffer, so an idle connection holds no buffer at all.
//
// Pipelined requests that arrive together are answered together: each gets
// its own arena, and their replies leave in one gathered send. A reply the
// kernel does not take at once is copied into the connection's pending
// output, and the connection reads nothing more until it has been sent.
//
// Replies pass the server's Reply_Gate. When it says what they report is not
// yet durable, they are copied into the connection's output and held; at the
// end of the event-loop round (every connection epoll reported served) the
// worker asks the gate once for the highest position its held replies wait
// for, and only then sends them, or, if the gate failed, closes their
// connections without them. A connection held reads nothing more in that
// round; what it still has to answer is answered once its replies are out.
// Before that flush the worker looks once more for connections that became
// readable during the round and serves them in it: the replies sent at the
// end of the last round bring requests back while this one is under way,
// and the last of them to arrive would otherwise wait for all of the next
// round and then for its end.
#include "http/connection.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "http/arena.h"
#include "http/reader.h"
#include "http/writer.h"

namespace {

constexpr size_t receive_buffer_size = 64 * 1024;  // bytes taken from the kernel per receive
constexpr int batch_capacity = 16;                 // replies gathered into one send
constexpr int max_events = 256;                    // epoll events taken per wait
constexpr int64_t linger_ms = 2000;                // reading and discarding after a closing reply
constexpr size_t linger_max_bytes = 1 << 20;       // ... or until this much has been discarded
constexpr int accept_burst = 64;                   // connections taken per readiness, then serve
constexpr int64_t accept_pause_first_ms = 5;       // first pause after an accept error
constexpr int64_t accept_pause_max_ms = 1000;      // the pause doubles up to this

// The interim reply to a request with "Expect: 100-continue" whose head was
// accepted; a refused one gets its final status instead, at once.
constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

// Marks the listening socket's epoll entry (connections carry their pointer,
// the wake-up eventfd null).
char listen_tag;

int64_t now_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_us() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

enum class Phase : uint8_t {
  Idle,       // between requests, nothing buffered
  Head,       // part of a head has arrived
  Body,       // the head is complete, the body is arriving
  Sending,    // output pending; reading paused
  Lingering,  // the reply after which we close has gone; discarding input
};

struct Connection {
  TCP_Socket socket;
  Phase phase = Phase::Idle;
  bool reading = true;  // EPOLLIN in the interest set (else EPOLLOUT)
  bool close_after_send = false;
  bool must_linger = false;  // the client may still be sending: close in stages
  bool peer_closed = false;  // the peer has shut down its side
  bool dead = false;         // closed; freed at the end of the loop iteration
  bool held = false;         // its output waits for the round's gate (Worker::held)
  int64_t requests = 0;      // requests answered on this connection
  int64_t deadline_ms = 0;   // when the current phase times out
  int64_t head_started_ms = 0;
  size_t lingered_bytes = 0;
  Parse_State parse;
  std::string input;   // bytes of an incomplete request (and beyond)
  std::string output;  // reply bytes the kernel has not taken yet
  size_t output_sent = 0;
  Connection* prev = nullptr;  // the worker's list of live connections
  Connection* next = nullptr;
};

// One request's reply waiting in the batch.
struct Batched_Reply {
  std::string_view head;
  std::string_view body;
};

}  // namespace

struct Worker {
  Server* server = nullptr;
  TCP_Socket epoll;
  TCP_Socket wake;  // eventfd: new connections or stop
  std::thread thread;

  std::mutex inbox_mutex;  // guards inbox, shared with the accept loop
  std::vector<int> inbox;
  std::atomic<bool> stopping{false};  // read without the lock on the request path
  int64_t stop_deadline_ms = 0;

  std::vector<char> receive_buffer;
  Request_Arena arenas[batch_capacity];
  Batched_Reply batch[batch_capacity];
  int batch_count = 0;
  bool batch_final = false;  // the batch holds a final reply (not only a 100 Continue)

  // Connections whose output waits for the gate, the highest position they
  // wait for, and the list being released (kept to reuse its capacity).
  std::vector<Connection*> held;
  uint64_t held_position = 0;
  std::vector<Connection*> releasing;

  Connection* connections = nullptr;  // every live connection, for time-outs
  std::vector<Connection*> graveyard;
  int64_t tick_ms = 1000;
  int64_t now_ms = 0;  // the clock, read once per pass of the loop and after handlers

  // The accept loop, in the first worker only.
  Worker_Pool* pool = nullptr;
  int listen_fd = -1;
  bool accepting = false;        // listen_fd is in the epoll set
  int64_t accept_pause_ms = 0;   // the current pause after an accept error
  int64_t accept_resume_ms = 0;  // when a pause ends
};

struct Worker_Pool {
  std::vector<Worker*> workers;
  size_t next = 0;  // round-robin position; touched by the accept loop only
};

namespace {

void link(Worker* w, Connection* c) {
  c->next = w->connections;
  if (w->connections) w->connections->prev = c;
  w->connections = c;
}

void unlink(Worker* w, Connection* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    w->connections = c->next;
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

void close_connection(Worker* w, Connection* c) {
  if (c->dead) return;
  c->dead = true;
  c->socket.reset();  // closing the only descriptor also takes it out of the epoll set
  unlink(w, c);
  // Events for it may still follow in this iteration's batch.
  w->graveyard.push_back(c);
}

void set_interest(Worker* w, Connection* c, bool reading) {
  if (c->reading == reading) return;
  c->reading = reading;
  epoll_event ev{};
  ev.events = reading ? EPOLLIN : EPOLLOUT;
  ev.data.ptr = c;
  ::epoll_ctl(w->epoll.fd(), EPOLL_CTL_MOD, c->socket.fd(), &ev);
}

const Server_Config& config_of(Worker* w) { return w->server->config; }

void enter_idle(Worker* w, Connection* c) {
  c->phase = Phase::Idle;
  c->deadline_ms = w->now_ms + config_of(w).idle_timeout_ms;
}

// Half-closes and then reads and drops what still comes, so a client that is
// still sending reads our last reply instead of a reset.
void start_lingering(Worker* w, Connection* c) {
  if (c->peer_closed) {
    close_connection(w, c);
    return;
  }
  // After an ordinary last request with nothing more received, a plain close
  // loses nothing: only unread input makes the kernel answer with a reset.
  char probe;
  if (!c->must_linger && ::recv(c->socket.fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
      (errno == EAGAIN || errno == EWOULDBLOCK)) {
    close_connection(w, c);
    return;
  }
  ::shutdown(c->socket.fd(), SHUT_WR);
  c->phase = Phase::Lingering;
  c->input.clear();
  c->input.shrink_to_fit();
  c->deadline_ms = w->now_ms + std::min<int64_t>(linger_ms, config_of(w).send_timeout_ms);
  set_interest(w, c, true);
}

// Whether the connection stays open after this request. HTTP/1.0 closes
// unless it asked for keep-alive; otherwise a Connection header decides by its
// whole value, and without one the server's switch does.
bool request_keeps_alive(const HTTP_Request& req, const Server_Config& config) {
  std::optional<std::string_view> connection = request_get_header(&req, "Connection");
  if (req.version == HTTP_Version::HTTP_1_0) {
    return connection && text_equal_ignore_case(*connection, "keep-alive");
  }
  if (connection) return text_equal_ignore_case(*connection, "keep-alive");
  return config.enable_keep_alive;
}

// Appends `text` with control bytes and non-ASCII bytes escaped, so nothing a
// client sends can forge or break a log line.
void append_loggable(std::string* line, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
      line->append("\\x");
      line->push_back(hex[c >> 4]);
      line->push_back(hex[c & 15]);
    } else {
      line->push_back(static_cast<char>(c));
    }
  }
}

// method path "target" status body-bytes time; never Authorization, the
// query string or a body.
void log_request(const HTTP_Request* req, const HTTP_Response& resp, int64_t started_us) {
  std::string line;
  line.reserve(160);
  if (req) {
    line.append(method_text(req->method));
    line.push_back(' ');
    // A presigned request carries its signature and credential in the query,
    // which is as good as an Authorization header until it expires: only the
    // path before it is logged, and "?-" says there was one.
    const size_t query = req->path.find('?');
    append_loggable(&line, req->path.substr(0, query));
    if (query != std::string_view::npos) line.append("?-");
    line.append(" \"");
    if (std::optional<std::string_view> target = request_get_header(req, "X-Amz-Target")) {
      append_loggable(&line, *target);
    }
    line.push_back('"');
  } else {
    line.append("- - \"\"");
  }
  char number[32];
  line.push_back(' ');
  line.append(
      number,
      std::to_chars(number, number + sizeof number, static_cast<unsigned>(resp.status)).ptr);
  line.push_back(' ');
  line.append(number, std::to_chars(number, number + sizeof number, resp.body.size()).ptr);
  line.push_back(' ');
  line.append(number, std::to_chars(number, number + sizeof number, now_us() - started_us).ptr);
  line.append("us");
  console_print(Console_Stream::Out, line);
}

void reset_batch(Worker* w) {
  for (int i = 0; i < w->batch_count; ++i) w->arenas[i].reset();
  w->batch_count = 0;
  w->batch_final = false;
}

// Hands the batched replies to the kernel in one gathered send. What it does
// not take is copied into the connection's pending output. False when the
// connection failed and was closed.
bool flush_batch(Worker* w, Connection* c) {
  if (w->batch_count == 0) return true;
  iovec iov[2 * batch_capacity];
  msghdr message{};
  message.msg_iov = iov;
  for (int i = 0; i < w->batch_count; ++i) {
    for (std::string_view piece : {w->batch[i].head, w->batch[i].body}) {
      if (piece.empty()) continue;
      iov[message.msg_iovlen++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
  }
  while (message.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(c->socket.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      reset_batch(w);
      close_connection(w, c);
      return false;
    }
    message_skip_sent(&message, static_cast<size_t>(n));
  }
  for (size_t i = 0; i < message.msg_iovlen; ++i) {
    c->output.append(static_cast<const char*>(message.msg_iov[i].iov_base),
                     message.msg_iov[i].iov_len);
  }
  reset_batch(w);
  return true;
}

void queue_reply(Worker* w, HTTP_Response* resp, Request_Arena* arena) {
  std::string_view head = response_format_head(resp, arena);
  std::string_view body = resp->body;
  // A short body may sit in the string's own small buffer, inside the
  // response, which dies before the batch is sent: such a body is copied.
  if (!body.empty() && body.size() <= sizeof(HTTP_Response)) {
    char* copy = static_cast<char*>(arena->allocate(body.size(), 1));
    std::memcpy(copy, body.data(), body.size());
    body = std::string_view(copy, body.size());
  }
  w->batch[w->batch_count++] = Batched_Reply{head, body};
  w->batch_final = true;
}

// Sends the batch (flush_batch), unless the gate says what its replies report
// is not durable yet: then they join the connection's output, held to the
// end of the round. A connection held once stays held for the round, so its
// replies keep their order. False when the connection failed and was closed.
bool deliver_batch(Worker* w, Connection* c) {
  if (w->batch_count == 0) return true;
  const Reply_Gate& gate = w->server->gate;
  if (!c->held && w->batch_final && gate.pending != nullptr) {
    if (const uint64_t position = gate.pending(gate.ctx); position != 0) {
      c->held = true;
      w->held.push_back(c);
      w->held_position = std::max(w->held_position, position);
    }
  }
  if (!c->held) return flush_batch(w, c);
  for (int i = 0; i < w->batch_count; ++i) {
    c->output.append(w->batch[i].head);
    c->output.append(w->batch[i].body);
  }
  reset_batch(w);
  return true;
}

// Parses and answers every complete request at the start of `data`, which is
// either the worker's receive buffer or the connection's own input. What is
// left (an incomplete request) ends up in the connection's input.
void process_input(Worker* w, Connection* c, std::string_view data, bool data_is_input) {
  const Server_Config& config = config_of(w);
  Server* server = w->server;
  size_t offset = 0;
  int64_t started_us = config.access_log ? now_us() : 0;
  while (offset < data.size() && !c->close_after_send) {
    if (w->batch_count == batch_capacity) {
      if (!deliver_batch(w, c)) return;
      if (!c->output.empty()) break;  // the kernel is full, or the replies held: read no further
    }
    Request_Arena* arena = &w->arenas[w->batch_count];
    HTTP_Request req;
    Parse_Result result = parse_request(data.substr(offset), &c->parse, arena, config, &req);
    if (result.status == Parse_Status::Incomplete) {
      arena->reset();
      // A client that asked holds its body back until told to send it (curl
      // waits a second for this): the head has been accepted, so say so once.
      if (c->parse.head_size > 0 && c->parse.expects_continue && !c->parse.continue_sent) {
        c->parse.continue_sent = true;
        w->batch[w->batch_count++] = Batched_Reply{continue_reply, {}};
      }
      break;
    }
    if (result.status == Parse_Status::Refused) {
      // Not a request: no reply, and nothing after it is read.
      arena->reset();
      c->close_after_send = true;
      c->must_linger = true;
      break;
    }
    // Built in place: assigning a response made in the arena to one with
    // another allocator would copy it to the heap.
    const bool rejected = result.status == Parse_Status::Rejected;
    HTTP_Response resp = rejected ? server->error_handler(server->handler_ctx, result.error_status,
                                                          result.error, arena)
                                  : server->handler(server->handler_ctx, &req, arena);
    if (rejected) {
      c->close_after_send = true;
      c->must_linger = true;  // the body we did not read may still be coming
    } else {
      ++c->requests;
      bool keep =
          request_keeps_alive(req, config) && c->requests < config.max_requests_per_connection;
      if (!keep) c->close_after_send = true;
      if (!c->close_after_send && req.version == HTTP_Version::HTTP_1_0) {
        response_add_header(&resp, "Connection", "keep-alive");
      }
      offset += result.consumed;
      c->parse = Parse_State{};
      c->head_started_ms = w->now_ms;
    }
    // Replies given while the server stops tell the client the connection ends.
    if (w->stopping.load(std::memory_order_relaxed)) c->close_after_send = true;
    if (c->close_after_send) response_add_header(&resp, "Connection", "close");
    if (config.access_log) {
      log_request(result.status == Parse_Status::Complete ? &req : nullptr, resp, started_us);
    }
    queue_reply(w, &resp, arena);
  }

  if (!deliver_batch(w, c)) return;
  // The handlers may have taken long: the time-outs settle() sets count from
  // now, so a reply slow to make is not taken for a reader slow to take it.
  w->now_ms = now_ms();
  if (c->close_after_send) {
    if (offset < data.size()) c->must_linger = true;  // pipelined requests we will not answer
    c->input.clear();
  } else if (data_is_input) {
    c->input.erase(0, offset);
  } else {
    c->input.assign(data.substr(offset));
  }
  if (c->input.empty() && c->input.capacity() > 0) std::string().swap(c->input);
}

// Sets the phase, deadline and interest after input was processed or output
// sent; a held connection is settled once its replies are released.
void settle(Worker* w, Connection* c) {
  if (c->dead || c->held) return;
  const Server_Config& config = config_of(w);
  int64_t now = w->now_ms;
  if (!c->output.empty()) {
    c->phase = Phase::Sending;
    c->deadline_ms = now + config.send_timeout_ms;
    set_interest(w, c, false);
    return;
  }
  if (c->close_after_send) {
    start_lingering(w, c);
    return;
  }
  if (c->peer_closed) {
    close_connection(w, c);
    return;
  }
  set_interest(w, c, true);
  if (c->input.empty()) {
    enter_idle(w, c);
  } else if (c->parse.head_size == 0) {
    c->phase = Phase::Head;
    c->deadline_ms = c->head_started_ms + config.head_timeout_ms;
  } else {
    // A body may take long in all, but may not stall.
    c->phase = Phase::Body;
    c->deadline_ms = now + config.body_timeout_ms;
  }
}

void handle_lingering(Worker* w, Connection* c) {
  while (true) {
    ssize_t n = ::recv(c->socket.fd(), w->receive_buffer.data(), w->receive_buffer.size(), 0);
    if (n > 0) {
      c->lingered_bytes += static_cast<size_t>(n);
      if (c->lingered_bytes > linger_max_bytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the peer closed, or an error
  }
  close_connection(w, c);
}

void handle_readable(Worker* w, Connection* c) {
  if (c->phase == Phase::Lingering) {
    handle_lingering(w, c);
    return;
  }
  ssize_t n;
  do {
    n = ::recv(c->socket.fd(), w->receive_buffer.data(), w->receive_buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    close_connection(w, c);
    return;
  }
  if (n == 0) {
    // The peer is done sending; an incomplete request can never complete.
    c->peer_closed = true;
    c->input.clear();
    settle(w, c);
    return;
  }
  std::string_view received(w->receive_buffer.data(), static_cast<size_t>(n));
  if (c->input.empty()) {
    if (c->phase == Phase::Idle) c->head_started_ms = w->now_ms;
    process_input(w, c, received, false);
  } else {
    c->input.append(received);
    process_input(w, c, c->input, true);
  }
  settle(w, c);
}

// Sends what the output holds. False when the kernel took not all of it (the
// rest stays) or the connection failed and was closed.
bool send_output(Worker* w, Connection* c) {
  while (c->output_sent < c->output.size()) {
    ssize_t n = ::send(c->socket.fd(), c->output.data() + c->output_sent,
                       c->output.size() - c->output_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      close_connection(w, c);
      return false;
    }
    c->output_sent += static_cast<size_t>(n);
  }
  std::string().swap(c->output);
  c->output_sent = 0;
  return true;
}

// Sends the pending output; once it is all out, answers the requests that
// arrived meanwhile. Settling renews the send deadline while output remains.
void handle_writable(Worker* w, Connection* c) {
  if (send_output(w, c) && !c->input.empty() && !c->close_after_send) {
    process_input(w, c, c->input, true);
  }
  settle(w, c);
}

// The end of a round: the gate is asked once for every held reply, which
// then leave, or, if it failed, their connections close without them (so
// no client reads a success that may not survive). Answering what those
// connections still had may hold replies again: the gate is asked again.
void release_held(Worker* w) {
  const Reply_Gate& gate = w->server->gate;
  while (!w->held.empty()) {
    const bool reached = gate.reach(gate.ctx, w->held_position);
    w->now_ms = now_ms();  // the wait for the log is not the readers' to pay for
    w->releasing.swap(w->held);
    w->held_position = 0;
    for (Connection* c : w->releasing) {
      c->held = false;
      if (c->dead) continue;
      if (!reached) {
        close_connection(w, c);
        continue;
      }
      try {
        handle_writable(w, c);
      } catch (const std::bad_alloc&) {
        reset_batch(w);
        close_connection(w, c);
      }
    }
    w->releasing.clear();
  }
}

void add_connection(Worker* w, int fd) {
  auto* c = new (std::nothrow) Connection;
  if (!c) {
    ::close(fd);
    return;
  }
  c->socket = TCP_Socket(fd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  if (::epoll_ctl(w->epoll.fd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete c;
    return;
  }
  link(w, c);
  if (config_of(w).max_requests_per_connection <= 0) {
    close_connection(w, c);
    return;
  }
  enter_idle(w, c);
}

void expire(Worker* w, int64_t now, bool stopping) {
  for (Connection* c = w->connections; c;) {
    Connection* next = c->next;
    // On shutdown an idle connection has nothing in progress to finish.
    if (now >= c->deadline_ms || (stopping && c->phase == Phase::Idle)) close_connection(w, c);
    c = next;
  }
}

// Hands a new connection to the next worker in turn; the accepting worker
// keeps its own share without any wake-up.
void distribute(Worker* self, int fd) {
  Worker_Pool* pool = self->pool;
  Worker* w = pool->workers[pool->next++ % pool->workers.size()];
  if (w == self) {
    add_connection(w, fd);
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(w->inbox_mutex);
    wake = w->inbox.empty();
    w->inbox.push_back(fd);
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(w->wake.fd(), &one, sizeof one);
  }
}

void set_accepting(Worker* w, bool on) {
  if (w->accepting == on) return;
  w->accepting = on;
  if (on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listen_tag;
    ::epoll_ctl(w->epoll.fd(), EPOLL_CTL_ADD, w->listen_fd, &ev);
  } else {
    ::epoll_ctl(w->epoll.fd(), EPOLL_CTL_DEL, w->listen_fd, nullptr);
  }
}

bool is_resource_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Takes the connections that are waiting, a bounded number at a time so the
// open ones are served in between.
void accept_ready(Worker* w) {
  for (int i = 0; i < accept_burst; ++i) {
    int fd = ::accept4(w->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      w->accept_pause_ms = 0;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      distribute(w, fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EINTR) continue;
    console_print(
        Console_Stream::Err,
        std::string("Accept error: ").append(error_member_name(accept_error_from_errno(err))));
    if (err == ECONNABORTED) continue;
    // Out of descriptors or memory (or a listener gone bad): stop watching
    // the listener for a while, growing, so the loop neither spins nor
    // floods standard error; the open connections are served meanwhile.
    w->accept_pause_ms = w->accept_pause_ms == 0
                             ? accept_pause_first_ms
                             : std::min(w->accept_pause_ms * 2, accept_pause_max_ms);
    if (!is_resource_error(err)) w->accept_pause_ms = std::max<int64_t>(w->accept_pause_ms, 100);
    w->accept_resume_ms = w->now_ms + w->accept_pause_ms;
    set_accepting(w, false);
    return;
  }
}

void worker_loop(Worker* w) {
  epoll_event events[max_events];
  w->now_ms = now_ms();
  int64_t next_scan = w->now_ms + w->tick_ms;
  bool stopping = false;
  int64_t stop_deadline = 0;
  if (w->listen_fd >= 0) set_accepting(w, true);
  const Reply_Gate& gate = w->server->gate;
  if (gate.thread_start != nullptr) gate.thread_start(gate.ctx);
  while (true) {
    int64_t wake_at = next_scan;
    bool paused = w->listen_fd >= 0 && !w->accepting && !stopping;
    if (paused) wake_at = std::min(wake_at, w->accept_resume_ms);
    int timeout = static_cast<int>(std::max<int64_t>(0, wake_at - w->now_ms));
    int n = ::epoll_wait(w->epoll.fd(), events, max_events, timeout);
    w->now_ms = now_ms();
    if (paused && w->now_ms >= w->accept_resume_ms) set_accepting(w, true);
    // The second pass: what arrived meanwhile, while replies are held.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        if (w->held.empty()) break;
        n = ::epoll_wait(w->epoll.fd(), events, max_events, 0);
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &listen_tag) {
          if (w->accepting) accept_ready(w);
          continue;
        }
        auto* c = static_cast<Connection*>(events[i].data.ptr);
        if (c == nullptr) {
          uint64_t value;
          [[maybe_unused]] ssize_t r = ::read(w->wake.fd(), &value, sizeof value);
          std::vector<int> arrived;
          {
            std::lock_guard<std::mutex> lock(w->inbox_mutex);
            arrived.swap(w->inbox);
            if (w->stopping && !stopping) {
              stopping = true;
              stop_deadline = w->stop_deadline_ms;
              next_scan = 0;
            }
          }
          if (stopping && w->listen_fd >= 0) set_accepting(w, false);
          for (int fd : arrived) {
            if (stopping)
              ::close(fd);
            else
              add_connection(w, fd);
          }
          continue;
        }
        // A held connection waits for the next round: what it asks now
        // needs a position the gate has not been asked for. (Level-triggered
        // epoll reports it again.)
        if (c->dead || c->held) continue;
        try {
          if (c->reading)
            handle_readable(w, c);
          else
            handle_writable(w, c);
        } catch (const std::bad_alloc&) {
          // A request that needs more memory than can be had ends its connection.
          reset_batch(w);
          close_connection(w, c);
        }
      }
    }
    release_held(w);
    int64_t now = w->now_ms = now_ms();
    if (now >= next_scan) {
      expire(w, now, stopping);
      next_scan = now + w->tick_ms;
    }
    for (Connection* c : w->graveyard) delete c;
    w->graveyard.clear();
    if (stopping && (w->connections == nullptr || now >= stop_deadline)) break;
  }
  while (w->connections) close_connection(w, w->connections);
  for (Connection* c : w->graveyard) delete c;
  w->graveyard.clear();
}

int64_t scan_interval_ms(const Server_Config& config) {
  int64_t shortest = std::min({config.head_timeout_ms, config.body_timeout_ms,
                               config.send_timeout_ms, config.idle_timeout_ms, linger_ms});
  return std::clamp<int64_t>(shortest / 4, 10, 1000);
}

void destroy_worker(Worker* w) {
  if (w->thread.joinable()) w->thread.join();
  std::lock_guard<std::mutex> lock(w->inbox_mutex);
  for (int fd : w->inbox) ::close(fd);
  w->inbox.clear();
}

}  // namespace

Worker_Pool* worker_pool_start(Server* server, int count, int listen_fd) {
  auto* pool = new Worker_Pool;
  for (int i = 0; i < count; ++i) {
    auto* w = new Worker;
    pool->workers.push_back(w);
    w->server = server;
    w->pool = pool;
    w->epoll = TCP_Socket(::epoll_create1(EPOLL_CLOEXEC));
    w->wake = TCP_Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    w->receive_buffer.resize(receive_buffer_size);
    w->tick_ms = scan_interval_ms(server->config);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (!w->epoll.valid() || !w->wake.valid() ||
        ::epoll_ctl(w->epoll.fd(), EPOLL_CTL_ADD, w->wake.fd(), &ev) != 0) {
      worker_pool_stop(pool, 0);
      return nullptr;
    }
  }
  pool->workers[0]->listen_fd = listen_fd;
  // Threads start once the pool is complete: the accept loop reads it.
  for (Worker* w : pool->workers) w->thread = std::thread(worker_loop, w);
  return pool;
}

void worker_pool_stop(Worker_Pool* pool, int64_t grace_ms) {
  int64_t deadline = now_ms() + std::max<int64_t>(0, grace_ms);
  // Every worker knows of the stop before any acts on it, so no reply given
  // after the first connection closed lacks its Connection: close.
  for (Worker* w : pool->workers) {
    std::lock_guard<std::mutex> lock(w->inbox_mutex);
    w->stopping = true;
    w->stop_deadline_ms = deadline;
  }
  for (Worker* w : pool->workers) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(w->wake.fd(), &one, sizeof one);
  }
  for (Worker* w : pool->workers) {
    destroy_worker(w);
    delete w;
  }
  delete pool;
}
