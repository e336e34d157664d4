// The manager's periphery settings, kept beside the record so the engine thread's files need no
// change: the HTTP server handle, the listen port and the port a gateway mapped to it.
#include <map>
#include <mutex>

#include "BASE/manager.h"

namespace {
struct Periphery {
  WebServerStruct *Server = nullptr;
  uint32_t LocalPort = 0;
  uint32_t MappedPort = 0;
};
std::mutex gPeripheryLock;
std::map<const ManagerStruct *, Periphery> gPeriphery;
}  // namespace

int Manager_SetWebServer(ManagerStruct *manager, WebServerStruct *server) {
  CORE_CHECK_POINTER(manager);
  std::lock_guard<std::mutex> hold(gPeripheryLock);
  gPeriphery[manager].Server = server;
  return 1;
}

int Manager_GetWebServer(ManagerStruct *manager, WebServerStruct **server) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(server);
  std::lock_guard<std::mutex> hold(gPeripheryLock);
  auto found = gPeriphery.find(manager);
  *server = found == gPeriphery.end() ? nullptr : found->second.Server;
  return 1;
}

int Manager_SetLocalPort(ManagerStruct *manager, uint32_t port) {
  CORE_CHECK_POINTER(manager);
  std::lock_guard<std::mutex> hold(gPeripheryLock);
  gPeriphery[manager].LocalPort = port;
  return 1;
}

int Manager_GetLocalPort(ManagerStruct *manager, uint32_t *port) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(port);
  std::lock_guard<std::mutex> hold(gPeripheryLock);
  auto found = gPeriphery.find(manager);
  *port = found == gPeriphery.end() ? 0 : found->second.LocalPort;
  return 1;
}

int Manager_SetMappedPort(ManagerStruct *manager, uint32_t port) {
  CORE_CHECK_POINTER(manager);
  std::lock_guard<std::mutex> hold(gPeripheryLock);
  gPeriphery[manager].MappedPort = port;
  return 1;
}

int Manager_GetMappedPort(ManagerStruct *manager, uint32_t *port) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(port);
  std::lock_guard<std::mutex> hold(gPeripheryLock);
  auto found = gPeriphery.find(manager);
  *port = found == gPeriphery.end() ? 0 : found->second.MappedPort;
  return 1;
}

int Manager_ForgetPeriphery(ManagerStruct *manager) {
  CORE_CHECK_POINTER(manager);
  std::lock_guard<std::mutex> hold(gPeripheryLock);
  gPeriphery.erase(manager);
  return 1;
}
