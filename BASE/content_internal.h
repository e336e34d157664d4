// What the two halves of the content module share: its type tag and its alert helper.
#pragma once
#include "BASE/alert.h"
#include "BASE/content.h"

extern const char kContentTag[];

template <typename... Args>
inline void Content_Post(int kind, FormatOf<Args...> format, Args... args) {
  Alert_PostUnchecked(kind, kAlertLevelNormal, format.Text, orvo_format::Pass(args)...);
}

// Pieces hashed as their blocks arrive (content_hash.cpp).
struct ContentArrivalStruct;
int Content_OpenArrival(ContentArrivalStruct **arrival);
int Content_CloseArrival(ContentArrivalStruct **arrival);
// Feeds a block just written (written 1) or whose write failed (0) to its piece's running hash.
int Content_HashArrival(ContentStruct *content, int32_t piece, int32_t offset, const void *bytes, int32_t length,
                        int written);
// Drops the running hashes of pieces first to last: their stored bytes may no longer be those
// that went in.
int Content_ForgetArrival(ContentStruct *content, int32_t first, int32_t last);
// 1 with the digest when every byte of the piece (size bytes) went into its running hash in
// order; 0 when it must be read back.
int Content_TakeArrivalDigest(ContentStruct *content, int32_t piece, int32_t size, void *digest);
