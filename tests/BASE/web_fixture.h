// Web-source tests: a small HTTP origin of the test on loopback that serves a torrent's files
// with ranges, or breaks in one chosen way, and a rig of one download with a web-source set
// whose passes are driven by the test on a virtual clock.
#pragma once
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BASE/bitbase.h"
#include "BASE/picker.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/net/origin.h"

namespace web_test {

using namespace engine_test;

enum class Fault {
  None,         // ranges honoured, 206 with the exact Content-Range
  NoRange,      // 200 with the whole file, whatever was asked
  NotFound,     // 404
  ServerError,  // 500
  WrongRange,   // 206 whose Content-Range (and body) start 1000 bytes later
  Redirect,     // 302 to RedirectBase + the file name, with a query
  RedirectLoop, // 302 to itself
  DiesHalfway,  // the full length announced, half the body sent, then closed
  Stall,        // reads the request and never answers
  Corrupt,      // ranges honoured, but every body byte flipped
  Empty,        // 200 with an empty body
  Page,         // 200 with a short page in place of the file
};

inline std::string PercentDecode(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Serves files (decoded path -> bytes) with keep-alive, one thread per connection.
struct WebOrigin {
  explicit WebOrigin(Fault fault = Fault::None) : Mode(fault) {
    Server = std::make_unique<Origin>([this](Origin &origin, int fd, int) {
      std::lock_guard<std::mutex> hold(Lock);
      if (origin.Stop) return;  // no thread may start once the destructor waits for them
      origin.KeepConnection = true;
      Threads.emplace_back([this, &origin, fd] {
        ServeConnection(origin, fd);
        test_net::Close(fd);
      });
    });
  }
  ~WebOrigin() {
    {
      std::lock_guard<std::mutex> hold(Lock);
      Server->Stop = true;
    }
    for (;;) {
      std::vector<std::thread> done;
      {
        std::lock_guard<std::mutex> hold(Lock);
        done.swap(Threads);
      }
      if (done.empty()) break;
      for (auto &thread : done) thread.join();
    }
    Server.reset();
  }
  std::string Url(const std::string &path) const { return Server->Url(path); }
  // The bytes served at a decoded path; the connections' threads may be reading meanwhile.
  void Serve(const std::string &path, const std::string &data) {
    std::lock_guard<std::mutex> hold(Lock);
    Files[path] = std::make_shared<const std::string>(data);
  }
  // Every request line and Range header seen, in order.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(Lock);
    return Log;
  }

  void ServeConnection(Origin &origin, int fd) {
    for (;;) {
      std::string request = origin.ReadRequest(fd, 2000);
      if (request.find("\r\n\r\n") == std::string::npos) return;
      size_t space = request.find(' ');
      std::string target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      std::string range;
      size_t at = request.find("\nRange: bytes=");
      if (at != std::string::npos) range = request.substr(at + 14, request.find('\r', at) - at - 14);
      {
        std::lock_guard<std::mutex> hold(Lock);
        Log.push_back(target + (range.empty() ? "" : " " + range));
      }
      std::string path = PercentDecode(target.substr(0, target.find('?')));
      if (!Answer(origin, fd, target, path, range)) return;
    }
  }

  // false: the connection ends here.
  bool Answer(Origin &origin, int fd, const std::string &target, const std::string &path, const std::string &range) {
    switch (Mode) {
      case Fault::NotFound:
        Origin::Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        return true;
      case Fault::ServerError:
        Origin::Send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        return true;
      case Fault::Redirect:
        Origin::Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + RedirectBase + target.substr(target.rfind('/') + 1) +
                             "?from=origin\r\nContent-Length: 0\r\n\r\n");
        return true;
      case Fault::RedirectLoop:
        Origin::Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + Url(target) + "\r\nContent-Length: 0\r\n\r\n");
        return true;
      case Fault::Stall:
        origin.StaySilent(fd);
        return false;
      case Fault::Empty:
        Origin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return true;
      case Fault::Page:
        Origin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n<html>gone</html>\r\n");
        return true;
      default:
        break;
    }
    std::shared_ptr<const std::string> file;
    {
      std::lock_guard<std::mutex> hold(Lock);
      auto found = Files.find(path);
      if (found != Files.end()) file = found->second;
    }
    if (file == nullptr) {
      Origin::Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    const std::string &data = *file;
    int64_t first = 0, last = static_cast<int64_t>(data.size()) - 1;
    bool ranged = !range.empty() && Mode != Fault::NoRange;
    if (ranged) {
      first = std::stoll(range.substr(0, range.find('-')));
      std::string tail = range.substr(range.find('-') + 1);
      if (!tail.empty()) last = std::min<int64_t>(std::stoll(tail), last);
      if (Mode == Fault::WrongRange) {
        first += 1000;
        last = std::min<int64_t>(last + 1000, static_cast<int64_t>(data.size()) - 1);
      }
    }
    std::string body = data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    if (Mode == Fault::Corrupt) {
      for (char &c : body) c = static_cast<char>(~c);
    }
    std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                                    std::to_string(last) + "/" + std::to_string(data.size()) + "\r\n"
                              : "HTTP/1.1 200 OK\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (Mode == Fault::DiesHalfway) {
      Origin::Send(fd, head + body.substr(0, body.size() / 2));
      return false;
    }
    if (PauseMs > 0) {
      size_t burst = body.size() * 3 / 4;
      Origin::Send(fd, head + body.substr(0, burst));
      usleep(static_cast<useconds_t>(PauseMs) * 1000);
      Origin::Send(fd, body.substr(burst));
      return true;
    }
    Origin::Send(fd, head + body);
    return true;
  }

  Fault Mode;
  std::string RedirectBase;  // Fault::Redirect: the folder requests are sent on to (ends with '/')
  int PauseMs = 0;           // between three quarters of each body and the rest
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<const std::string>> Files;  // under Lock
  std::vector<std::string> Log;
  std::vector<std::thread> Threads;
  std::unique_ptr<Origin> Server;
};

struct Source {
  std::string Url;
  std::string Id;
};

// A metainfo whose web sources are "reliable" (one) or "reliable-list" (several), with their ids.
inline std::string TorrentWithSources(const std::string &name, const std::vector<PayloadFile> &files,
                                      int64_t pieceLength, const std::vector<Source> &sources) {
  std::string plain = MakeTorrent(name, files, pieceLength);
  std::string keys;
  if (sources.size() == 1) {
    keys = BStr("reliable") + BStr(sources[0].Url) + BStr("reliable-id") + BStr(sources[0].Id);
  } else if (!sources.empty()) {
    std::string urls = "l", ids = "l";
    for (const Source &source : sources) {
      urls += BStr(source.Url);
      ids += BStr(source.Id);
    }
    keys = BStr("reliable-list") + "l" + urls + "ee" + BStr("reliable-list-id") + "l" + ids + "ee";
  }
  return "d" + keys + plain.substr(1);
}

// One download with its web-source set, driven pass by pass on a virtual clock.
struct WebRig {
  WebRig(const std::string &folder, const std::string &name, const std::vector<PayloadFile> &files,
         int64_t pieceLength, const std::vector<Source> &sources)
      : WebRig(folder, TorrentWithSources(name, files, pieceLength, sources), files) {}
  // A metainfo of the test's own; files is the payload ExpectPayload compares with.
  WebRig(const std::string &folder, const std::string &metainfo, const std::vector<PayloadFile> &files)
      : Folder(folder), Files(files), Download(folder) {
    std::string torrent = folder + "/t.torrent";
    WriteFile(torrent, metainfo);
    EXPECT_EQ(1, Download.Open(torrent, folder + "/out"));
    EXPECT_EQ(1, Content_ScanExisting(Download.Content, 1));
    WebBase_Open(&Set);
    WebBase_SetParent(Set, Download.Base);
    // Until the download owns a picker and a peer set, the rig lends the set its own.
    if (!WebBase_GetPicker(Set, &Picker)) {
      Piece_Open(&OwnPicker);
      Piece_SetParent(OwnPicker, Download.Base);
      Piece_SetLogEnabled(OwnPicker, 1);
      Set->Picker = Picker = OwnPicker;
    }
    if (!WebBase_GetBitBase(Set, &Peers)) {
      BitBase_Open(&OwnPeers);
      BitBase_SetParent(OwnPeers, Download.Base);
      BitBase_SetPicker(OwnPeers, Picker);
      Piece_SetPeerSet(Picker, OwnPeers);
      Set->BitBase = Peers = OwnPeers;
    }
  }
  ~WebRig() {
    WebBase_Close(&Set);
    if (OwnPeers != nullptr) BitBase_Close(&OwnPeers);
    if (OwnPicker != nullptr) Piece_Close(&OwnPicker);
  }

  bool Complete() { return Download.BytesLeft() == 0 && Download.HavePieces().size() == size_t(Download.PieceCount()); }

  std::vector<WebPeerStruct *> Connections() {
    std::vector<WebPeerStruct *> all;
    WebBaseMemberStruct *member = nullptr;
    for (int more = WebBase_FirstPeer(Set, &member); more; more = WebBase_NextPeer(Set, member, &member)) {
      all.push_back(member->Connection);
    }
    return all;
  }

  // No connection can move on before its retry: every one is in Failure or Close.
  bool AllStopped() {
    auto all = Connections();
    if (all.empty()) return false;
    for (WebPeerStruct *connection : all) {
      if (connection->State != kWebPeerFailure && connection->State != kWebPeerClose) return false;
    }
    return true;
  }

  // Passes of the engine thread, each taking stepMs of virtual time, until done() or the virtual
  // time runs out. Real time is bounded too, so a hang fails the test instead of stopping it.
  bool Run(VirtualClock &clock, const std::function<bool()> &done, int64_t virtualMs, int stepMs = 20) {
    auto realEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int64_t spent = 0; spent < virtualMs && std::chrono::steady_clock::now() < realEnd; spent += stepMs) {
      WebBase_Process(Set);
      if (done()) return true;
      clock.AdvanceMs(stepMs);
      Support_PauseMicroseconds(100);
    }
    return done();
  }

  // The downloaded bytes equal the payload, file by file.
  void ExpectPayload(const std::string &prefix) {
    for (const PayloadFile &file : Files) {
      std::string got = ReadFile(Folder + "/out/" + prefix + file.Path);
      EXPECT_TRUE(got == file.Data) << file.Path << ": " << got.size() << " bytes";
    }
  }

  std::string Folder;
  std::vector<PayloadFile> Files;
  Engine Download;
  WebBaseStruct *Set = nullptr;
  PieceStruct *Picker = nullptr;
  BitBaseStruct *Peers = nullptr;
  PieceStruct *OwnPicker = nullptr;
  BitBaseStruct *OwnPeers = nullptr;
};

}  // namespace web_test
