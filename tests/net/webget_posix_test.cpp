// Linux only: a reset in the middle of a body. Wine reports the reset that an abortive close
// sends to a reader that waited in select as the end of the stream, so there the fetch ends as
// partial content instead of a socket error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/net/origin.h"
#include "tests/net/webget_fixture.h"
#include "tests/support/support.h"

TEST(WebGet, ConnectionResetMidBodyIsASocketError) {
  Origin origin([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    Origin::Send(fd, Response("200 OK", "Content-Length: 100000\r\n", std::string(5000, 'b')));
    usleep(50000);
    Origin::Reset(fd);
  });
  Client c;
  WebGet_SetIOTimeout(c.W, 1);
  LogCapture log;
  Result r = c.Fetch(origin.Url("/hostile"));
  EXPECT_EQ(r.Ok, 0u);
  EXPECT_EQ(r.Status, 953);
  EXPECT_LT(r.Seconds, 8.0);  // the 1 s I/O timeout, never a hang
  EXPECT_FALSE(log.Text.empty());
}
