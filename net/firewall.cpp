// The firewall entry over a backend of firewall steps; the system backend is the platform's.
#include "net/firewall.h"

#include "platform/firewall.h"

// Keeps applications on the host firewall's list through a table of five function pointers, so the
// same entry code runs over the system firewall or over a backend set by Firewall_SetBackend.
// Firewall_Create opens a profile and stores the current backend in the record; later calls go
// through that stored pointer until Firewall_Destroy closes the profile. Adding and removing first
// read the list through Listed, so a duplicate or an absent path is refused before the backend
// changes anything. Negative backend results are failures: they are logged and come back as 0.
static int32_t SystemOpenProfile(echandle *profile, int *step) {
  void *opened = nullptr;
  int32_t result = PlatformFirewall_OpenProfile(&opened, step);
  *profile = reinterpret_cast<echandle>(opened);
  return result;
}
static void SystemCloseProfile(echandle profile) { PlatformFirewall_CloseProfile(reinterpret_cast<void *>(profile)); }
static int32_t SystemIsListed(echandle profile, const char *path, int *listed) {
  return PlatformFirewall_IsListed(reinterpret_cast<void *>(profile), path, listed);
}
static int32_t SystemAdd(echandle profile, const char *path, const char *name, int *step) {
  return PlatformFirewall_Add(reinterpret_cast<void *>(profile), path, name, step);
}
static int32_t SystemRemove(echandle profile, const char *path) {
  return PlatformFirewall_Remove(reinterpret_cast<void *>(profile), path);
}

// Filled by position, so the order must follow the fields of FirewallBackend.
static const FirewallBackend kSystemBackend = {SystemOpenProfile, SystemCloseProfile, SystemIsListed, SystemAdd,
                                               SystemRemove};
static const FirewallBackend *gBackend = &kSystemBackend;

// Only the pointer is kept, so the table must outlive every entry created with it. Entries that
// already exist keep the backend they were created with.
void Firewall_SetBackend(const FirewallBackend *backend) { gBackend = backend ? backend : &kSystemBackend; }

static void CheckFirewall(FirewallStruct *firewall) {
  CORE_CHECK_POINTER(firewall);
  CORE_CHECK_POINTER(firewall->Backend);
}

int Firewall_Create(FirewallStruct **firewall) {
  CORE_CHECK_POINTER(firewall);
  *firewall = nullptr;
  FirewallStruct *f = MEMORY_NEW(FirewallStruct);
  f->Backend = gBackend;
  // Starts at 0 so that a backend failing without naming a step is logged as a manager failure.
  int step = 0;
  int32_t result = f->Backend->OpenProfile(&f->Profile, &step);
  if (result < 0) {
    if (step <= 1) {
      Core_Print("Failed to get firewall manager (%d:%.8X)\n", result, result);
    } else if (step == 2) {
      Core_Print("Failed to get firewall policy (%d:%.8X)\n", result, result);
    } else {
      Core_Print("Failed to get firewall profile (%d:%.8X)\n", result, result);
    }
    // The failed record goes without CloseProfile, and the caller's pointer stays null.
    MEMORY_DELETE(f);
    return 0;
  }
  *firewall = f;
  return 1;
}

int Firewall_Destroy(FirewallStruct **firewall) {
  CORE_CHECK_POINTER(firewall);
  FirewallStruct *f = *firewall;
  CheckFirewall(f);
  f->Backend->CloseProfile(f->Profile);
  MEMORY_DELETE(f);
  *firewall = nullptr;
  return 1;
}

// -1 when the list cannot be read, else 0 or 1. A path that does not fit is refused rather
// than cut, since a cut path names another program.
static int Listed(FirewallStruct *f, const char *path) {
  // One byte is kept for the terminator: 319 characters pass, 320 are refused.
  if (String_Length(path) >= kFirewallTextSize) {
    Core_Print("Unable to alloc BSTR for filename (%s)\n", path);
    return -1;
  }
  int listed = 0;
  int32_t result = f->Backend->IsListed(f->Profile, path, &listed);
  if (result < 0) {
    Core_Print("Failed to get firewall authorized apps (%d:%.8X)\n", result, result);
    return -1;
  }
  return listed ? 1 : 0;
}

// An unreadable list (-1 from Listed) also gives 0, so 0 does not prove that the path is absent.
int Firewall_IsAuthorized(FirewallStruct *firewall, const char *path) {
  CheckFirewall(firewall);
  CORE_CHECK_POINTER(path);
  return Listed(firewall, path) == 1 ? 1 : 0;
}

int Firewall_AddApplication(FirewallStruct *firewall, const char *path, const char *name) {
  CheckFirewall(firewall);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(name);
  int listed = Listed(firewall, path);
  if (listed < 0) return 0;
  if (listed == 1) {
    Core_Print("Application is already in the system (%s)\n", path);
    return 0;
  }
  // The path's length was already checked in Listed; the name is checked here, before the backend
  // is asked to add anything.
  if (String_Length(name) >= kFirewallTextSize) {
    Core_Print("Unable to alloc BSTR for AppName (%s) (%s)\n", path, name);
    return 0;
  }
  // Starts at the last step, so a failure that leaves it alone is logged by the default case.
  int step = 5;
  int32_t result = firewall->Backend->Add(firewall->Profile, path, name, &step);
  if (result < 0) {
    switch (step) {
      case 1: Core_Print("Failed to get firewall authorized apps (%d:%.8X)\n", result, result); break;
      case 2: Core_Print("Failed to create firewall authorized app (%d:%.8X)\n", result, result); break;
      case 3: Core_Print("Failed to set firewall item filename (%d:%.8X)\n", result, result); break;
      case 4: Core_Print("Failed to set firewall item AppName (%d:%.8X)\n", result, result); break;
      default: Core_Print("Failed to add firewall item (%d:%.8X)\n", result, result); break;
    }
    return 0;
  }
  return 1;
}

int Firewall_RemoveApplication(FirewallStruct *firewall, const char *path) {
  CheckFirewall(firewall);
  CORE_CHECK_POINTER(path);
  int listed = Listed(firewall, path);
  // Listed has already logged the reason, so nothing more is printed here.
  if (listed < 0) return 0;
  if (listed == 0) {
    Core_Print("Application is not in the system (%s)\n", path);
    return 0;
  }
  int32_t result = firewall->Backend->Remove(firewall->Profile, path);
  if (result < 0) {
    Core_Print("Failed to remove firewall apps (%d:%.8X)\n", result, result);
    return 0;
  }
  return 1;
}
