// The Windows Firewall through its COM interfaces: the manager (class NetFwMgr, in-process), its
// local policy and the policy's current profile, whose authorised applications are looked up,
// added (class NetFwAuthorizedApplication) and removed by image path. Paths and names go to COM as
// automation strings; every object and string obtained is released before returning.
#include "platform/firewall.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <netfw.h>
#include <oleauto.h>

namespace {

// The classes, as the firewall's type library names them.
const CLSID kNetFwMgr = {0x304ce942, 0x6e39, 0x40d8, {0x94, 0x3a, 0xb9, 0x13, 0xc4, 0x0c, 0x9c, 0xd4}};
const CLSID kNetFwAuthorizedApplication = {0xec9846b3, 0x2762, 0x4a6b, {0xa2, 0x14, 0x6a, 0xcb, 0x60, 0x34, 0x62, 0xd2}};

// An automation string of a UTF-8 text; null when it cannot be made.
BSTR MakeString(const char *text) {
  std::wstring wide;
  if (!Win32_Widen(text, &wide)) return nullptr;
  return SysAllocString(wide.c_str());
}

// The path as the firewall lists it, with the system's separators.
BSTR MakePath(const char *path) {
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return nullptr;
  return SysAllocString(wide.c_str());
}

INetFwProfile *ProfileOf(void *profile) { return static_cast<INetFwProfile *>(profile); }

HRESULT Applications(void *profile, INetFwAuthorizedApplications **list) {
  *list = nullptr;
  return ProfileOf(profile)->get_AuthorizedApplications(list);
}

}  // namespace

int32_t PlatformFirewall_OpenProfile(void **profile, int *step) {
  *profile = nullptr;
  *step = 1;
  INetFwMgr *manager = nullptr;
  HRESULT result = CoCreateInstance(kNetFwMgr, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwMgr),
                                    reinterpret_cast<void **>(&manager));
  if (FAILED(result)) return result;
  *step = 2;
  INetFwPolicy *policy = nullptr;
  result = manager->get_LocalPolicy(&policy);
  if (SUCCEEDED(result)) {
    *step = 3;
    INetFwProfile *current = nullptr;
    result = policy->get_CurrentProfile(&current);
    if (SUCCEEDED(result)) *profile = current;
    policy->Release();
  }
  manager->Release();
  return result;
}

void PlatformFirewall_CloseProfile(void *profile) {
  if (profile != nullptr) ProfileOf(profile)->Release();
}

int32_t PlatformFirewall_IsListed(void *profile, const char *path, int *listed) {
  *listed = 0;
  INetFwAuthorizedApplications *list = nullptr;
  HRESULT result = Applications(profile, &list);
  if (FAILED(result)) return result;
  BSTR name = MakePath(path);
  if (name == nullptr) {
    list->Release();
    return E_OUTOFMEMORY;
  }
  INetFwAuthorizedApplication *entry = nullptr;
  // The lookup by path failing is the answer "not listed".
  if (SUCCEEDED(list->Item(name, &entry)) && entry != nullptr) {
    *listed = 1;
    entry->Release();
  }
  SysFreeString(name);
  list->Release();
  return S_OK;
}

int32_t PlatformFirewall_Add(void *profile, const char *path, const char *name, int *step) {
  *step = 1;
  INetFwAuthorizedApplications *list = nullptr;
  HRESULT result = Applications(profile, &list);
  if (FAILED(result)) return result;
  *step = 2;
  INetFwAuthorizedApplication *entry = nullptr;
  result = CoCreateInstance(kNetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                            __uuidof(INetFwAuthorizedApplication), reinterpret_cast<void **>(&entry));
  if (SUCCEEDED(result)) {
    BSTR image = MakePath(path), title = MakeString(name);
    *step = 3;
    result = image != nullptr ? entry->put_ProcessImageFileName(image) : E_OUTOFMEMORY;
    if (SUCCEEDED(result)) {
      *step = 4;
      result = title != nullptr ? entry->put_Name(title) : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(result)) {
      *step = 5;
      result = list->Add(entry);
    }
    if (image != nullptr) SysFreeString(image);
    if (title != nullptr) SysFreeString(title);
    entry->Release();
  }
  list->Release();
  return result;
}

int32_t PlatformFirewall_Remove(void *profile, const char *path) {
  INetFwAuthorizedApplications *list = nullptr;
  HRESULT result = Applications(profile, &list);
  if (FAILED(result)) return result;
  BSTR image = MakePath(path);
  result = image != nullptr ? list->Remove(image) : E_OUTOFMEMORY;
  if (image != nullptr) SysFreeString(image);
  list->Release();
  return result;
}
