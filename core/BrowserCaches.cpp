#include "core/BrowserCaches.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Records.h"
#include "core/TextFormat.h"
#include "platform/Fd.h"

namespace fs = std::filesystem;

namespace {

std::int64_t Millis(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Reads exactly `n` bytes at `offset`; false when the file is shorter.
bool ReadAt(int fd, void* buf, size_t n, off_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    offset += r;
  }
  return true;
}

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t Le64(const unsigned char* p) { return std::uint64_t(Le32(p)) | (std::uint64_t(Le32(p + 4)) << 32); }

// Opens a regular, non-empty file for reading; -1 otherwise (FIFOs never block here).
int OpenRegular(const fs::path& file, struct stat& st) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool BodyIsFlv(int fd, off_t offset, std::int64_t length) {
  if (length < 3) return false;
  char sig[3];
  return ReadAt(fd, sig, 3, offset) && std::memcmp(sig, "FLV", 3) == 0;
}

// The last part of a cache key's address, without query or fragment, decoded.
std::string NameFromKey(const std::string& key) {
  size_t start = key.find("://");
  std::string url = start == std::string::npos ? key : key.substr(start + 3);
  url = url.substr(0, url.find_first_of("?#"));
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos) return {};
  return DecodePercentEscapes(std::string_view(url).substr(slash + 1));
}

// The length of the character at `b[i]` when it is valid UTF-8 that shows
// and is no "/"; 0 otherwise (its escapes then stay as they were written).
size_t ShownUtf8Length(const std::vector<unsigned char>& b, size_t i) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  char32_t cp = 0;
  const size_t n = Utf8CharAt(s, i, cp);
  return n > 0 && cp != '/' && !IsControlOrFormat(cp) ? n : 0;
}

void FillCommon(const fs::path& file, const struct stat& st, TFileInfoNode& node) {
  node.FileName = file.filename().string();
  node.Folder = WithSlash(file.parent_path().string());
  node.DateMs = Millis(st.st_mtim);
  node.WholeFile = false;
}

constexpr std::uint64_t kSimpleInitialMagic = 0xfcfb6d1ba7725c30ULL;
constexpr std::uint64_t kSimpleFinalMagic = 0xf4fa6f45970d41d8ULL;
constexpr size_t kSimpleHeaderSize = 24;  // magic, version, key length, key hash, padding
constexpr size_t kSimpleEofSize = 24;     // magic, flags, crc, stream size, padding
constexpr std::uint32_t kSimpleHasKeySha256 = 2;
constexpr std::uint32_t kMaxKeySize = 1 << 20;  // an address; bounds the read

}  // namespace

std::string DecodePercentEscapes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    // A run of escapes is decoded as one: a character may span several.
    std::vector<unsigned char> bytes;
    size_t j = i;
    while (j + 2 < name.size() && name[j] == '%' && HexValue(name[j + 1]) >= 0 && HexValue(name[j + 2]) >= 0) {
      bytes.push_back(static_cast<unsigned char>(HexValue(name[j + 1]) * 16 + HexValue(name[j + 2])));
      j += 3;
    }
    if (bytes.empty()) {
      out += name[i++];
      continue;
    }
    for (size_t k = 0; k < bytes.size();) {
      const size_t n = ShownUtf8Length(bytes, k);
      if (n == 0) {
        out.append(name.substr(i + 3 * k, 3));  // kept as written
        ++k;
      } else {
        out.append(reinterpret_cast<const char*>(&bytes[k]), n);
        k += n;
      }
    }
    i = j;
  }
  return out;
}

fs::path BrowserCacheRoot(const fs::path& home, const char* xdgCacheHome, const std::string& setting) {
  // Relative paths are ignored, as the base directory rules ask.
  if (!setting.empty() && setting.front() == '/') return setting;
  if (xdgCacheHome && xdgCacheHome[0] == '/') return xdgCacheHome;
  return home / ".cache";
}

std::vector<fs::path> BrowserCacheFolders(const fs::path& cacheRoot) {
  std::vector<fs::path> out;
  std::error_code ec;
  auto addIfFolder = [&](const fs::path& p) {
    if (fs::is_directory(fs::symlink_status(p, ec))) out.push_back(p);
  };
  const fs::path firefox = cacheRoot / "mozilla/firefox";
  for (fs::directory_iterator it(firefox, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) addIfFolder(it->path() / "cache2/entries");
  }
  for (const char* browser : {"chromium", "google-chrome"}) {
    const fs::path root = cacheRoot / browser;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) addIfFolder(it->path() / "Cache/Cache_Data");
    }
    ec.clear();
  }
  return out;
}

bool ReadFirefoxCacheEntry(const fs::path& file, TFileInfoNode& node) {
  struct stat st {};
  const int raw = OpenRegular(file, st);
  if (raw < 0) return false;
  const platform::UniqueFd fd(raw);
  if (st.st_size < 8) return false;
  // The last 4 bytes hold where the metadata starts, which is the body's length.
  unsigned char tail[4];
  if (!ReadAt(fd.get(), tail, 4, st.st_size - 4)) return false;
  const std::int64_t bodyLength = Be32(tail);
  if (bodyLength > st.st_size - 4 || !BodyIsFlv(fd.get(), 0, bodyLength)) return false;
  // Metadata: its own hash, one 2-byte hash per 256 KiB chunk of the body,
  // then version, fetch count, last fetched, last modified, frecency,
  // expiry, key size, flags, and the key with a NUL after it. Without that
  // NUL the file is no entry (an FLV file put there by hand, whose last
  // bytes are no body length): its "body" would be a piece cut from it.
  const std::int64_t chunks = (bodyLength + 262143) / 262144;
  const off_t header = off_t(bodyLength + 4 + chunks * 2);
  unsigned char h[32];
  if (header + 32 > st.st_size - 4 || !ReadAt(fd.get(), h, sizeof h, header)) return false;
  const std::uint32_t keySize = Be32(h + 24);
  if (keySize == 0 || keySize > kMaxKeySize || header + 32 + off_t(keySize) + 1 > st.st_size - 4) return false;
  std::string key(keySize + 1, '\0');
  if (!ReadAt(fd.get(), key.data(), keySize + 1, header + 32) || key.back() != '\0') return false;
  key.pop_back();
  FillCommon(file, st, node);
  node.BodyOffset = 0;
  node.Size = bodyLength;
  node.ShownName = NameFromKey(key);
  return true;
}

bool ReadPlainFlv(const fs::path& file, TFileInfoNode& node) {
  struct stat st {};
  const int raw = OpenRegular(file, st);
  if (raw < 0) return false;
  const platform::UniqueFd fd(raw);
  if (!BodyIsFlv(fd.get(), 0, st.st_size)) return false;
  FillCommon(file, st, node);
  node.WholeFile = true;
  node.BodyOffset = 0;
  node.Size = st.st_size;
  return true;
}

bool ReadChromiumCacheEntry(const fs::path& file, TFileInfoNode& node) {
  struct stat st {};
  const int raw = OpenRegular(file, st);
  if (raw < 0) return false;
  const platform::UniqueFd fd(raw);
  const std::int64_t size = st.st_size;
  unsigned char h[kSimpleHeaderSize];
  if (size < std::int64_t(kSimpleHeaderSize + 2 * kSimpleEofSize) || !ReadAt(fd.get(), h, sizeof h, 0)) return false;
  if (Le64(h) != kSimpleInitialMagic) return false;
  const std::uint32_t keyLength = Le32(h + 12);
  const std::int64_t bodyStart = std::int64_t(kSimpleHeaderSize) + keyLength;
  // From the end: stream 0's record (with its size), stream 0, the key's
  // hash when flagged, then stream 1's record; the body lies before it.
  unsigned char eof[kSimpleEofSize];
  if (!ReadAt(fd.get(), eof, sizeof eof, size - std::int64_t(kSimpleEofSize))) return false;
  if (Le64(eof) != kSimpleFinalMagic) return false;
  std::int64_t pos = size - std::int64_t(kSimpleEofSize) - Le32(eof + 16);
  if (Le32(eof + 8) & kSimpleHasKeySha256) pos -= 32;
  pos -= std::int64_t(kSimpleEofSize);
  if (pos < bodyStart || !ReadAt(fd.get(), eof, sizeof eof, pos) || Le64(eof) != kSimpleFinalMagic) return false;
  const std::int64_t bodyLength = pos - bodyStart;
  if (!BodyIsFlv(fd.get(), bodyStart, bodyLength)) return false;
  FillCommon(file, st, node);
  node.BodyOffset = bodyStart;
  node.Size = bodyLength;
  if (keyLength > 0 && keyLength < 8192) {
    std::string key(keyLength, '\0');
    if (ReadAt(fd.get(), key.data(), keyLength, kSimpleHeaderSize)) node.ShownName = NameFromKey(key);
  }
  return true;
}

TFileInfoNodeArray ScanBrowserCaches(const std::vector<fs::path>& folders) {
  TFileInfoNodeArray out;
  for (const fs::path& folder : folders) {
    const bool firefox = folder.filename() == "entries" && folder.parent_path().filename() == "cache2";
    std::error_code ec;
    // Entries lie flat in their folder; nothing below is entered.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      TFileInfoNode node;
      // An FLV file put among the entries by hand is listed whole.
      if ((firefox ? ReadFirefoxCacheEntry(it->path(), node) : ReadChromiumCacheEntry(it->path(), node)) ||
          ReadPlainFlv(it->path(), node))
        out.push_back(std::move(node));
    }
  }
  return out;
}
