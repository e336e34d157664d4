// The python3-libtorrent session script the peer-wire interop tests run as the remote end.
#pragma once
#include <string>

#include "tests/support/support.h"

inline std::string LibtorrentScript() { return Test_SourcePath("tests/interop/lt_wire.py"); }

inline bool HaveLibtorrent() {
  int status = 0;
  RunCommand("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1", &status);
  return status == 0;
}
