// The embedded server's fixed tables: the built-in MIME types (kept sorted by the CRC-32 of the
// upper-cased extension), the reason phrases and the HTTP date.
#include <cstring>

#include "net/websrv.h"
#include "runtime/pool.h"

namespace {

// One type/subtype pair with the extensions that share it. WebServer_AddBuiltInMimeTypes splits
// Extensions and hands each piece to WebServer_AddMimeType, so this form exists only in the
// constant table; lookups run on the server's own list of WebServerMimeEntry.
struct MimeGroup {
  const char *Type;
  const char *Subtype;
  const char *Extensions;  // separated by blanks
};

// An extension may stand in one group only: registering it a second time gives the same key, which
// is fatal. The order of groups and of extensions is free, since insertion sorts by key.
constexpr MimeGroup kMimeGroups[] = {
    {"text", "plain", "asc c cpp h hpp nfo txt"},
    {"text", "css", "css"},
    {"text", "x-setext", "etx"},
    {"text", "html", "htm html shtm shtml"},
    {"text", "rtf", "rtf"},
    {"text", "richtext", "rtx"},
    {"text", "sgml", "sgm sgml"},
    {"text", "tab-separated-values", "tsv"},
    {"text", "xml", "xml"},
    {"image", "bmp", "bmp"},
    {"image", "cgm", "cgm"},
    {"image", "x-cmd", "cmx"},
    {"image", "gif", "gif"},
    {"image", "ief", "ief"},
    {"image", "jpeg", "jfif jpe jpeg jpg"},
    {"image", "x-portable-bitmap", "pbm"},
    {"image", "x-portable-graymap", "pgm"},
    {"image", "x-portable-anymap", "pnm"},
    {"image", "png", "png"},
    {"image", "x-portable-pixmap", "ppm"},
    {"image", "x-cmu-raster", "ras"},
    {"image", "x-rgb", "rgb"},
    {"image", "tiff", "tif tiff"},
    {"image", "x-xbitmap", "xbm"},
    {"image", "x-xpixmap", "xpm"},
    {"image", "x-xwindowdump", "xwd"},
    {"audio", "x-aiff", "aif aifc aiff"},
    {"audio", "basic", "au snd"},
    {"audio", "midi", "kar mid midi"},
    {"audio", "x-mpegurl", "m3u mp3url"},
    {"audio", "mpeg", "mp2 mp3 mpga"},
    {"audio", "x-scpls", "pls"},
    {"audio", "x-realaudio", "ra"},
    {"audio", "x-pn-realaudio", "rm ram"},
    {"audio", "x-pn-realaudio-plugin", "rpm"},
    {"audio", "x-qt-stream", "stream"},
    {"audio", "wav", "wav"},
    {"audio", "x-ms-wax", "wax"},
    {"audio", "x-ms-wma", "wma"},
    {"video", "x-ms-asf", "asf asx"},
    {"video", "x-msvideo", "avi"},
    {"video", "quicktime", "mov qt"},
    {"video", "x-sgi-movie", "movie mv"},
    {"video", "mpeg", "mpe mpeg mpg"},
    {"video", "vnd.vivo", "viv"},
    {"video", "x-rad-screenplay", "vx"},
    {"video", "x-ms-wm", "wm"},
    {"video", "x-ms-wmv", "wmv"},
    {"video", "x-ms-wmx", "wmx"},
    {"video", "x-ms-wvx", "wvx"},
    {"application", "octet-stream", "a bin class dll dmg dms dump exe lha lzh o so"},
    {"application", "x-authorware-map", "aam"},
    {"application", "x-authorware-seg", "aas"},
    {"application", "postscript", "ai eps ps"},
    {"application", "atom+xml", "atom"},
    {"application", "cd", "bat"},
    {"application", "x-bcpio", "bcpio"},
    {"application", "x-netcdf", "cdf nc"},
    {"application", "wordperfect5.1", "cip wp wp5 wp6"},
    {"application", "x-cpio", "cpio"},
    {"application", "mac-compactpro", "cpt"},
    {"application", "x-csh", "csh"},
    {"application", "x-director", "dcr dir dxr fgd"},
    {"application", "msword", "doc"},
    {"application", "x-dvi", "dvi"},
    {"application", "andrew-inset", "ez"},
    {"application", "srgs", "gram"},
    {"application", "srgs+xml", "grxml"},
    {"application", "x-gtar", "gtar"},
    {"application", "x-gzip", "gz"},
    {"application", "x-hdf", "hdf"},
    {"application", "mac-binhex40", "hqx"},
    {"application", "x-inventor", "iv"},
    {"application", "x-javascript", "js"},
    {"application", "x-latex", "latex"},
    {"application", "x-troff-man", "man"},
    {"application", "mathml+xml", "mathml"},
    {"application", "x-troff-me", "me"},
    {"application", "x-mif", "mif"},
    {"application", "x-troff-ms", "ms"},
    {"application", "oda", "oda"},
    {"application", "ogg", "ogg"},
    {"application", "x-ns-proxy-autoconfig", "pac"},
    {"application", "pdf", "pdf"},
    {"application", "x-chess-pgn", "pgn"},
    {"application", "x-httpd-php3", "phtml"},
    {"application", "x-httpd-php3-source", "phps"},
    {"application", "vnd.ms-powerpoint", "ppt"},
    {"application", "rdf+xml", "rdf"},
    {"application", "x-troff", "roff t tr"},
    {"application", "macbinary", "sea"},
    {"application", "x-sh", "sh"},
    {"application", "x-shar", "shar"},
    {"application", "x-stuffit", "sit"},
    {"application", "x-koan", "skd skm skp skt"},
    {"application", "smil", "smi smil"},
    {"application", "futuresplash", "spl"},
    {"application", "x-sprite", "spr sprite"},
    {"application", "x-wais-source", "src wsrc"},
    {"application", "x-sv4cpio", "sv4cpio"},
    {"application", "x-sv4crc", "sv4crc"},
    {"application", "x-shockwave-flash", "swf"},
    {"application", "x-tar", "tar"},
    {"application", "x-tcl", "tcl"},
    {"application", "x-tex", "tex"},
    {"application", "x-texinfo", "texi texinfo"},
    {"application", "dsptype", "tsp"},
    {"application", "x-ustar", "ustar"},
    {"application", "x-cdlink", "vcd"},
    {"application", "vocaltec-media-desc", "vmd"},
    {"application", "vocaltec-media-file", "vmf"},
    {"application", "x-worldgroup", "wg"},
    {"application", "x-ms-wmd", "wmd"},
    {"application", "webmap", "wmp"},
    {"application", "x-ms-wmz", "wmz"},
    {"application", "x-excel", "xls"},
    {"application", "vnd.mozilla.xul+xml", "xul"},
    {"application", "x-compress", "z"},
    {"application", "zip", "zip"},
    {"message", "rfc822", "mime"},
    {"model", "iges", "igs iges"},
    {"model", "mesh", "mesh msh silo"},
    {"model", "vrml", "vrml wrl"},
};

// Index 0 is Sunday, which the weekday formula in WebServer_FormatDate relies on.
constexpr const char *kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Reason {
  int32_t Status;
  const char *Phrase;
};
// Searched from the front by WebServer_ReasonPhrase, so the order carries no meaning.
constexpr Reason kReasons[] = {
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
    {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {304, "Not Modified"}, {400, "Bad Request"},
    {401, "Authorization Required"}, {403, "Forbidden"}, {404, "Object Not Found"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
};

}  // namespace

// Call it once per server: a second run would meet its own keys in the list and fail in
// WebServer_AddMimeType. For the same reason, an extension from the table must not have been added
// beforehand.
int WebServer_AddBuiltInMimeTypes(WebServerStruct *server) {
  for (const MimeGroup &group : kMimeGroups) {
    const char *at = group.Extensions;
    while (*at) {
      char extension[10];
      int n = 0;
      // Copies up to the next blank, at most nine characters plus the terminator. Keep table
      // extensions within nine: the rest of a longer one would be taken as another extension. With
      // "asc c cpp" the first round copies "asc", n is 3, and the skip below leaves at on "c". A
      // list must not start with a blank, or n would be 0 and an empty extension would be
      // registered.
      while (at[n] != 0 && at[n] != ' ' && n < static_cast<int>(sizeof(extension)) - 1) {
        extension[n] = at[n];
        n++;
      }
      extension[n] = 0;
      WebServer_AddMimeType(server, extension, group.Type, group.Subtype);
      at += n;
      while (*at == ' ') at++;
    }
  }
  return 1;
}

// Inserts into the singly linked list in ascending key order, which lets WebServer_GetMimeType
// stop early. The entry comes from the server's MimePool and holds its own copies of the three
// texts, so the caller's strings need not outlive the call.
int WebServer_AddMimeType(WebServerStruct *server, const char *extension, const char *type, const char *subtype) {
  CORE_CHECK_POINTER(server);
  CORE_CHECK_POINTER(extension);
  CORE_CHECK_POINTER(type);
  CORE_CHECK_POINTER(subtype);
  WebServerMimeEntry *entry =
      static_cast<WebServerMimeEntry *>(Pool_Alloc(server->MimePool, sizeof(WebServerMimeEntry), CORE_SITE));
  memset(entry, 0, sizeof(*entry));
  // The key is computed from the caller's full text, not from the ten-byte copy, just as the
  // lookup computes it from the path.
  String_Crc32(extension, 0, &entry->Key);
  String_CopyN(entry->Extension, extension, sizeof(entry->Extension));
  String_CopyN(entry->Type, type, sizeof(entry->Type));
  String_CopyN(entry->Subtype, subtype, sizeof(entry->Subtype));
  // link points at the pointer to be changed, either the list head or some entry's Next, so an
  // empty list and an insertion at the front need no special case. With keys 10 and 30 present, 20
  // passes 10, stops at 30 and is linked between them.
  WebServerMimeEntry **link = &server->MimeTypes;
  // The comparison includes equality so that a duplicate enters the loop and is caught there; with
  // a plain less-than it would be inserted silently.
  while (*link != nullptr && (*link)->Key <= entry->Key) {
    if ((*link)->Key == entry->Key) {
      CORE_FAIL("Matching quick CRC's (%s) and (%s)\n", (*link)->Extension, entry->Extension);
    }
    link = &(*link)->Next;
  }
  entry->Next = *link;
  *link = entry;
  server->MimeCount++;
  return 1;
}

// The answer is written before the search, so type and subtype are usable even when 0 is returned.
// On a match they point into the server's entry and belong to the server; the caller must not free
// them.
int WebServer_GetMimeType(WebServerStruct *server, const char *path, const char **type, const char **subtype) {
  CORE_CHECK_POINTER(server);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(type);
  CORE_CHECK_POINTER(subtype);
  *type = "application";
  *subtype = "octet-stream";
  int length = String_Length(path);
  int dot = -1;
  // Searches backwards for the last dot of the last path component: "a.tar.gz" gives "gz", while
  // "/v1.2/readme" stops at the slash and has no extension. Everything after the dot counts, so a
  // query must be cut off before the call.
  for (int i = length - 1; i >= 0; i--) {
    if (path[i] == '.') {
      dot = i;
      break;
    }
    if (path[i] == '/' || path[i] == ':' || path[i] == '\\') break;
  }
  // Covers an empty path, a name without a dot and a name ending in one.
  if (dot < 0 || path[dot + 1] == 0) return 0;
  const char *extension = path + dot + 1;
  Core_Print("Extension = %s\n", extension);
  uint32_t key = 0;
  String_Crc32(extension, 0, &key);
  for (WebServerMimeEntry *entry = server->MimeTypes; entry != nullptr; entry = entry->Next) {
    // Keys ascend, so no later entry can match.
    if (entry->Key > key) break;
    // The key alone decides; the stored extension is not compared. That is why
    // WebServer_AddMimeType refuses equal keys.
    if (entry->Key == key) {
      *type = entry->Type;
      *subtype = entry->Subtype;
      return 1;
    }
  }
  return 0;
}

// Returns a constant string, never null. An unlisted status such as 418 is logged and gets the 500
// phrase; the number itself stays the caller's.
const char *WebServer_ReasonPhrase(int32_t status) {
  for (const Reason &reason : kReasons) {
    if (reason.Status == status) return reason.Phrase;
  }
  Core_Print("Bad status message (%d)\n", status);
  return "Internal Server Error";
}

// Takes seconds since 1970 in UTC and uses no time zone or locale. With a four-digit year the text
// needs 30 bytes including the terminator. The result is 1 whatever String_Format reports.
int WebServer_FormatDate(int64_t calendarTime, char *text, int size) {
  CORE_CHECK_POINTER(text);
  int64_t days = calendarTime / 86400;
  int64_t seconds = calendarTime % 86400;
  // Division truncates toward zero, so times before 1970 need moving to the previous day: -1
  // becomes day -1, second 86399, which is 23:59:59 on 31 December 1969.
  if (seconds < 0) {
    seconds += 86400;
    days--;
  }
  // days % 7 lies between -6 and 6, so adding 11 (Thursday's index 4 plus 7) keeps the sum
  // positive. Day 9075 gives (3 + 11) % 7 = 0, a Sunday.
  int weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from days since 1970 (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  // An era is 400 years or 146097 days, counted from 1 March of year 0. The negative branch makes
  // the division round down, which keeps dayOfEra within 0 to 146096. Day 9075 gives z = 728543,
  // era 4 and dayOfEra 144155.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years: (144155 - 98
  // + 3 - 0) / 365 = 394.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  // Counted from 1 March, which puts the leap day at the end of the year, where it shifts no
  // month. Here 144155 - (143810 + 98 - 3) = 250.
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March on have 153 days, hence the fraction. mp is 0 for March and 11 for
  // February; day 250 gives 1252 / 153 = 8, so the day is 250 - 245 + 1 = 6 and the month 11.
  int64_t mp = (5 * dayOfYear + 2) / 153;
  int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  // November adds nothing: 394 + 1600 = 1994.
  int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  const char *dayName = weekday >= 0 && weekday < 7 ? kDayNames[weekday] : "Unk";
  const char *monthName = month >= 1 && month <= 12 ? kMonthNames[month - 1] : "Unk";
  // The day has two digits: an HTTP date is fixed-width.
  String_Format(text, size, "%s, %.2d %s %d %.2d:%.2d:%.2d GMT", dayName, day, monthName, year,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return 1;
}
