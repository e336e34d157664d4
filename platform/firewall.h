// The host firewall's list of authorised applications, in the steps the firewall entry takes: its
// current profile (from the manager, its local policy and the policy's current profile), and the
// applications listed in it by image path. Results are COM codes (0 success, negative failure).
// On Windows these are the Windows Firewall's COM interfaces (INetFwMgr, INetFwPolicy,
// INetFwProfile, INetFwAuthorizedApplications); COM must be started on the calling thread. Linux
// has no per-program firewall: the manager cannot be had.
#pragma once
#include <cstdint>

// step: where it failed (1 manager, 2 policy, 3 profile).
int32_t PlatformFirewall_OpenProfile(void **profile, int *step);
void PlatformFirewall_CloseProfile(void *profile);
// 0 with *listed 0 or 1 when the list could be read.
int32_t PlatformFirewall_IsListed(void *profile, const char *path, int *listed);
// A new entry of the path under the name, with the object's default scope, IP version and state.
// step: where it failed (1 the list, 2 the new entry, 3 its file name, 4 its name, 5 adding it).
int32_t PlatformFirewall_Add(void *profile, const char *path, const char *name, int *step);
int32_t PlatformFirewall_Remove(void *profile, const char *path);
