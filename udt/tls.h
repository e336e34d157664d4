// One thread-local slot per record; the UDT library keeps each thread's last result code in
// one. A thread that never stored a value reads 0.
#pragma once
#include <cstdint>

struct TlsStruct {
  const char *ClassCheck;
  int32_t Index;
};

int Tls_Create(TlsStruct **tls);
int Tls_SetValue(TlsStruct *tls, uintptr_t value);
int Tls_GetValue(TlsStruct *tls, uintptr_t *value);
int Tls_Destroy(TlsStruct **tls);
