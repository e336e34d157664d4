// The HTTP client as the tests drive it: one blocking fetch with its result, and the response
// texts a scripted origin sends.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/webget.h"

namespace webget_test {

// Wraps the client so that a test makes one call and gets the outcome, body and duration back
// together, and builds reply texts for the origin to send. Settings changed through W stay in
// force for later fetches.
struct Result {
  uint32_t Ok = 0;
  int32_t Status = 0;
  std::string Body;
  double Seconds = 0;
};

struct Client {
  WebGetStruct *W = nullptr;
  Client() {
    WebGet_Create(&W);
    WebGet_SetMaxAttempts(W, 1);
    WebGet_SetRetryDelay(W, 0);
    WebGet_SetIOTimeout(W, 2);
  }
  ~Client() { WebGet_Destroy(&W); }
  Result Fetch(const std::string &url) {
    Result result;
    WebGet_SetURL(W, url.c_str());
    auto start = std::chrono::steady_clock::now();
    // A return of 0 only means that processing has ended; success is reported through Ok.
    EXPECT_EQ(WebGet_Process(W, &result.Ok), 0);
    result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    WebGet_GetStatus(W, &result.Status);
    const uint8_t *data = nullptr;
    uint64_t length = 0;
    WebGet_GetContent(W, &data, &length);
    result.Body.assign(reinterpret_cast<const char *>(data), length);
    return result;
  }
};

// Each header line brings its own line end; the blank line that closes the header is added here.
inline std::string Response(const std::string &status, const std::string &headers, const std::string &body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

inline std::string Sized(const std::string &body) {
  return Response("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

}  // namespace webget_test

using namespace webget_test;
