// The firewall entry: puts this program's executable on the host firewall's list of authorised
// applications while it runs. The system backend is the platform's: the Windows Firewall's COM
// interfaces on Windows; Linux has no per-program firewall, so there it refuses at the first step
// and Firewall_Create fails, which the program treats as not fatal (nothing ever runs a firewall
// command). Tests install a backend of their own (an in-memory list).
#pragma once
#include <cstdint>

#include "runtime/core.h"

// Texts reach the firewall as strings of fewer than this many characters; longer ones are refused.
constexpr int kFirewallTextSize = 320;

// The steps of the firewall service. Results are COM-style codes (0 success, negative failure)
// that the log lines print in decimal and hexadecimal.
struct FirewallBackend {
  // step: 1 manager, 2 policy, 3 profile; on failure it tells which one failed.
  int32_t (*OpenProfile)(echandle *profile, int *step);
  void (*CloseProfile)(echandle profile);
  // 0 and *listed 0/1 on success.
  int32_t (*IsListed)(echandle profile, const char *path, int *listed);
  // step on failure: 1 the list, 2 the new entry, 3 its file name, 4 its name, 5 adding it.
  int32_t (*Add)(echandle profile, const char *path, const char *name, int *step);
  int32_t (*Remove)(echandle profile, const char *path);
};

struct FirewallStruct {
  echandle Reserved[2];
  echandle Profile;
  const FirewallBackend *Backend;
};

// The backend every later Firewall_Create uses; null restores the system backend.
void Firewall_SetBackend(const FirewallBackend *backend);
int Firewall_Create(FirewallStruct **firewall);
int Firewall_Destroy(FirewallStruct **firewall);
int Firewall_IsAuthorized(FirewallStruct *firewall, const char *path);
// 0 when the path is already listed ("Application is already in the system (%s)\n").
int Firewall_AddApplication(FirewallStruct *firewall, const char *path, const char *name);
// 0 when the path is not listed ("Application is not in the system (%s)\n").
int Firewall_RemoveApplication(FirewallStruct *firewall, const char *path);
