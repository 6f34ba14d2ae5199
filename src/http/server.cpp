// Placeholder until the listener lands: serves nothing.
#include "http/server.h"

bool server_init(Server* server, std::pmr::memory_resource* allocator, std::string_view, int64_t port,
                 Request_Handler handler, Error_Handler error_handler, void* handler_ctx,
                 const Server_Config& config) {
  server->allocator = allocator;
  server->endpoint.port = port;
  server->handler = handler;
  server->error_handler = error_handler;
  server->handler_ctx = handler_ctx;
  server->config = config;
  return true;
}
bool server_start(Server*, int) { return true; }
void server_stop(Server* server) { server->running = false; }
