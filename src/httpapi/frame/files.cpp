// A plain directory file server, confined to its directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "httpapi/frame/server.h"
#include "store/store.h"

namespace quorlan::httpapi {

namespace {

// Picks a type by the extension after the last dot, compared in lower case. The extension counts
// only when no '/' follows it, so "dir.v2/README" is sniffed instead. Without a known extension,
// the first 512 bytes are checked: any control byte other than tab, LF, VT, FF, CR or ESC makes
// the data octet-stream, and otherwise it is plain text.
std::string contentTypeFor(const std::string& name, std::string_view data) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/x-icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},         {".webmanifest", "application/manifest+json"},
  };
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    std::string ext = Lower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  std::string_view head = data.substr(0, 512);
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x09 || (u > 0x0d && u < 0x20 && u != 0x1b);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Escapes every byte that is not alphanumeric or one of the listed path characters. '/' is escaped
// because a listed name is a single segment: "a b/#" becomes "a%20b%2F%23".
std::string pathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-_.~!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

void notFound(Response& res) { res.Write(404, "text/plain; charset=utf-8", "404 page not found\n"); }

// The query is carried over to the new location, and the location is HTML-escaped before it goes
// into the link body.
void redirect(const Request& req, Response& res, std::string location) {
  if (!req.query.empty()) location += "?" + req.query;
  res.headers.Set("Location", location);
  res.Write(301, "text/html; charset=utf-8", "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

// Resolves `name` (a cleaned path beginning with '/') below `root`; nullopt
// when the file is missing or lies outside the root after links resolve.
std::optional<std::string> resolveBelow(const std::string& root, const std::string& name) {
  // A NUL would end the C string early, so realpath would resolve a shorter path than the one
  // asked for.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) return std::nullopt;
  std::string realRoot = buf;
  std::string full = realRoot + (name == "/" ? "" : name);
  if (::realpath(full.c_str(), buf) == nullptr) return std::nullopt;
  std::string real = buf;
  // Compares against the root plus '/', so root "/srv/www" does not admit "/srv/www2/x". When the
  // root is "/", every absolute path passes.
  if (real != realRoot && real.rfind(realRoot == "/" ? "/" : realRoot + "/", 0) != 0) return std::nullopt;
  return real;
}

// A served file is read whole; none of ours comes near this.
constexpr size_t kServedFileMax = 128u << 20;

void sendFile(const std::string& file, Result<std::string> data, const struct stat& st, const Request& req,
              Response& res) {
  // The file exists by now, so a failed read (too large, unreadable) answers 403 rather than 404.
  if (!data) {
    res.Write(403, "text/plain; charset=utf-8", "403 Forbidden\n");
    return;
  }
  if (!res.headers.Has("Content-Type")) res.headers.Set("Content-Type", contentTypeFor(file, *data));
  char date[64];
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  res.headers.Set("Last-Modified", date);
  // An exact string match against the Last-Modified just formatted. Any other spelling or an older
  // date gets a full 200.
  if (req.headers.Get("If-Modified-Since") == date) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.status = 200;
  res.body = std::move(*data);
}

void serveFile(const std::string& file, const struct stat& st, const Request& req, Response& res) {
  sendFile(file, store::ReadFile(file), st, req, res);
}

// Reads at most st_size bytes from offset 0, retrying on EINTR. If the file shrank since the stat,
// reading stops at EOF and the data is cut to what came; any growth beyond st_size is not read.
Result<std::string> readOpenFile(int fd, const struct stat& st, const std::string& name) {
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kServedFileMax) return Fail("{}: too large", name);
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", name, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

void listDirectory(const std::string& dir, Response& res) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st{};
      if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
      names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  // The href is path-escaped and then HTML-escaped, since pathEscape keeps '&' and '\'' as they
  // are.
  for (const auto& n : names) body += "<a href=\"" + htmlEscape(pathEscape(n)) + "\">" + htmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  res.Write(200, "text/html; charset=utf-8", std::move(body));
}

}  // namespace

void ServeOpenFile(int fd, const struct stat& st, const std::string& name, const Request& req, Response& res) {
  sendFile(name, readOpenFile(fd, st, name), st, req, res);
}

void ServeFiles(const std::string& dir, const Request& req, Response& res, std::string_view cacheControl) {
  // Set first, so the 404s and redirects below carry the header too.
  if (!cacheControl.empty()) res.headers.Set("Cache-Control", std::string(cacheControl));
  std::string upath = req.path;
  if (upath.empty() || upath[0] != '/') upath = "/" + upath;
  const std::string name = CleanPath(upath);
  auto base = [](const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  // ".../index.html" is served as its directory.
  if (upath.size() >= 11 && upath.ends_with("/index.html")) {
    // The relative "./" resolves to the directory that holds the index file: "/a/index.html" goes
    // to "/a/". The raw upath is tested because the cleaned name would end the same way.
    redirect(req, res, "./");
    return;
  }
  auto real = resolveBelow(dir, name);
  struct stat st{};
  if (!real || ::stat(real->c_str(), &st) != 0) return notFound(res);
  if (S_ISDIR(st.st_mode)) {
    // The trailing slash is checked on upath because CleanPath always removes it from name.
    if (!upath.ends_with("/")) {
      // A relative redirect to the last segment plus '/': "/docs" becomes "docs/", which the
      // browser resolves against "/" to "/docs/".
      redirect(req, res, base(upath) + "/");
      return;
    }
    // The index goes through resolveBelow too, so an index.html that links outside the root is not
    // served. In that case the directory is listed instead.
    auto index = resolveBelow(dir, name == "/" ? "/index.html" : name + "/index.html");
    struct stat ist{};
    if (index && ::stat(index->c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      serveFile(*index, ist, req, res);
      return;
    }
    listDirectory(*real, res);
    return;
  }
  // Sockets, FIFOs and device files answer 404 like missing files.
  if (!S_ISREG(st.st_mode)) return notFound(res);
  serveFile(*real, st, req, res);
}

}  // namespace quorlan::httpapi
