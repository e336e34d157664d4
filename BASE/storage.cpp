// Interim bodies: every operation reports failure until the module lands.
#include "BASE/storage.h"

int Storage_Open(StorageStruct ** /*storage*/) { return 0; }
int Storage_Close(StorageStruct ** /*storage*/) { return 0; }
int Storage_SetSlotCount(StorageStruct * /*storage*/, int /*count*/) { return 0; }
int Storage_SetExtension(StorageStruct * /*storage*/, const char * /*extension*/) { return 0; }
int Storage_GetExtension(StorageStruct * /*storage*/, char * /*buffer*/, int /*size*/) { return 0; }
int Storage_GetDiskName(StorageStruct * /*storage*/, const char * /*path*/, char * /*buffer*/) { return 0; }
int Storage_Read(StorageStruct * /*storage*/, const char * /*path*/, int64_t /*position*/, void * /*buffer*/, int64_t /*length*/) { return 0; }
int Storage_Write(StorageStruct * /*storage*/, const char * /*path*/, int64_t /*position*/, const void * /*buffer*/, int64_t /*length*/) { return 0; }
int Storage_Truncate(StorageStruct * /*storage*/, const char * /*path*/, int64_t /*length*/) { return 0; }
int Storage_SetFileSize(StorageStruct * /*storage*/, const char * /*path*/, int64_t /*size*/) { return 0; }
int Storage_SetSparse(StorageStruct * /*storage*/, const char * /*path*/) { return 0; }
int Storage_Rename(StorageStruct * /*storage*/, const char * /*path*/, int /*mode*/) { return 0; }
int Storage_IsFinal(StorageStruct * /*storage*/, const char * /*path*/) { return 0; }
int Storage_GetMemberSize(StorageStruct * /*storage*/, const char * /*path*/, int64_t * /*size*/) { return 0; }
int Storage_GetMemberTime(StorageStruct * /*storage*/, const char * /*path*/, uint32_t * /*time*/) { return 0; }
int Storage_Dump(StorageStruct * /*storage*/) { return 0; }
