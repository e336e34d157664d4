// The manager's periphery settings: the HTTP server the streaming registers on, the listen port
// and the port a gateway mapped to it. Read by the port-mapping thread, the tracker and hole
// punching while the engine thread writes them, so each is one atomic word.
#include "BASE/manager.h"

int Manager_SetWebServer(ManagerStruct *manager, WebServerStruct *server) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  manager->StreamServer = server;
  return 1;
}

int Manager_GetWebServer(ManagerStruct *manager, WebServerStruct **server) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  CORE_CHECK_POINTER(server);
  *server = manager->StreamServer;
  return 1;
}

int Manager_SetLocalPort(ManagerStruct *manager, uint32_t port) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  manager->LocalPort = port;
  return 1;
}

int Manager_GetLocalPort(ManagerStruct *manager, uint32_t *port) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  CORE_CHECK_POINTER(port);
  *port = manager->LocalPort;
  return 1;
}

int Manager_SetMappedPort(ManagerStruct *manager, uint32_t port) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  manager->MappedPort = port;
  return 1;
}

int Manager_GetMappedPort(ManagerStruct *manager, uint32_t *port) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  CORE_CHECK_POINTER(port);
  *port = manager->MappedPort;
  return 1;
}

int Manager_ForgetPeriphery(ManagerStruct *manager) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  manager->StreamServer = nullptr;
  manager->LocalPort = 0;
  manager->MappedPort = 0;
  return 1;
}
