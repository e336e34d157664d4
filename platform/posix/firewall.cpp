// No per-program firewall on Linux: the manager's creation is answered as where no such firewall
// is installed ("class not registered"), and no firewall command is ever run.
#include "platform/firewall.h"

constexpr int32_t kFirewallNotRegistered = static_cast<int32_t>(0x80040154u);

int32_t PlatformFirewall_OpenProfile(void **profile, int *step) {
  *profile = nullptr;
  *step = 1;
  return kFirewallNotRegistered;
}

void PlatformFirewall_CloseProfile(void *) {}

int32_t PlatformFirewall_IsListed(void *, const char *, int *listed) {
  *listed = 0;
  return kFirewallNotRegistered;
}

int32_t PlatformFirewall_Add(void *, const char *, const char *, int *step) {
  *step = 1;
  return kFirewallNotRegistered;
}

int32_t PlatformFirewall_Remove(void *, const char *) { return kFirewallNotRegistered; }
