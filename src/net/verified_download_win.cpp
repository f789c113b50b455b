#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "net/chunk_writer_win.h"
#include "base/file_sha256.h"
#include "base/tree_walk_win.h"
#include "base/win_path.h"
#include "net/request_watch_win.h"
#include "net/verified_download_win.h"
#include "net/winhttp_session_win.h"

namespace kaldo::download {

void DownloadConnection::close() noexcept {
  request.reset();
  owned_session.reset();
}

DownloadConnection& DownloadConnection::operator=(DownloadConnection&& other) noexcept {
  if (this != &other) {
    close();
    request = std::move(other.request);
    owned_session = std::move(other.owned_session);
    status = other.status;
    location = std::move(other.location);
    message = std::move(other.message);
  }
  return *this;
}

std::optional<DownloadUrl> parseDownloadUrl(std::string_view url, bool allow_http_localhost) noexcept {
  try {
    auto cracked = net::crackHttpUrl(url);
    if (!cracked) return std::nullopt;
    if (!cracked->secure && !(allow_http_localhost && isLoopbackHost(cracked->host))) return std::nullopt;
    DownloadUrl result;
    result.host = std::move(cracked->host);
    result.path = std::move(cracked->path);
    result.port = cracked->port;
    result.secure = cracked->secure;
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
constexpr const char* kCancelledText = "HTTP request was cancelled";

DownloadConnection failedConnection(const char* message) {
  DownloadConnection c;
  c.message = message;
  return c;
}

DownloadConnection openRequest(DownloadSession& session, std::string_view url, bool allow_http_localhost,
                               std::optional<std::uint64_t> range_start,
                               const std::function<bool()>& should_end = {}) {
  auto target = parseDownloadUrl(url, allow_http_localhost);
  if (!target) return failedConnection("download URL is not allowed");
  const char* error = nullptr;
  HINTERNET connection = session.connectionFor(*target, &error);
  if (!connection) return failedConnection(error);
  DownloadConnection c;
  c.request.reset(WinHttpOpenRequest(connection, L"GET", target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!c.request) return failedConnection("could not create download request");
  if (!net::applyRequestPolicy(c.request.get(), session.timeouts().receive_ms)) {
    return failedConnection("could not apply download request security options");
  }
  std::wstring headers = L"Accept-Encoding: identity\r\n";
  if (range_start) headers += L"Range: bytes=" + std::to_wstring(*range_start) + L"-\r\n";
  {
    // A server that is slow to answer must not hold up a cancellation.
    net::RequestWatch watch(session.watcher(), c.request, should_end);
    const bool sent = WinHttpSendRequest(c.request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                      WinHttpReceiveResponse(c.request.get(), nullptr);
    if (watch.ended() || (should_end && should_end())) return failedConnection(kCancelledText);
    if (!sent) return failedConnection("download HTTP request failed");
  }
  auto status = net::queryStatusCode(c.request.get());
  if (!status) return failedConnection("download HTTP status is invalid");
  c.status = *status;
  c.location = net::queryHeaderText(c.request.get(), WINHTTP_QUERY_LOCATION);
  return c;
}

// Reads a short body (a redirect's) to its end, so that WinHTTP can hand the
// connection to the next request instead of closing it. A long body is left
// unread: closing the request then costs only that one connection.
void finishShortBody(HINTERNET request) {
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    DWORD got = 0;
    if (!net::readAvailable(request, sink, sizeof sink, &got) || got == 0) return;
  }
}
}  // namespace

DownloadConnection openDownloadRequest(DownloadSession& session, std::string_view url, bool allow_http_localhost,
                                       std::optional<std::uint64_t> range_start) noexcept {
  try {
    return openRequest(session, url, allow_http_localhost, range_start);
  } catch (...) {
    return failedConnection("download HTTP request failed");
  }
}

DownloadConnection openDownloadRequest(std::string_view url, bool allow_http_localhost,
                                       std::optional<std::uint64_t> range_start,
                                       const DownloadTimeouts& timeouts) noexcept {
  try {
    auto session = std::make_unique<DownloadSession>(timeouts);
    DownloadConnection c = openRequest(*session, url, allow_http_localhost, range_start);
    c.owned_session = std::move(session);
    return c;
  } catch (...) {
    return failedConnection("download HTTP request failed");
  }
}

namespace {
constexpr DWORD kNetworkBufferBytes = 262144;

DownloadResult outcome(DownloadStatus status, bool resumed, std::string message = {}) {
  DownloadResult result;
  result.status = status;
  result.resumed = resumed;
  result.message = std::move(message);
  return result;
}

DownloadResult failed(bool resumed, std::string message) {
  return outcome(DownloadStatus::Failed, resumed, std::move(message));
}

bool isSet(const CancellationToken& token) { return token.cancelled.load(); }

DownloadConnection openWatched(DownloadSession& session, std::string_view url, bool allow_http_localhost,
                               std::optional<std::uint64_t> range_start, const CancellationToken& token) {
  try {
    return openRequest(session, url, allow_http_localhost, range_start, [&token] { return isSet(token); });
  } catch (...) {
    return failedConnection("download HTTP request failed");
  }
}

constexpr const char* kDirectoryFailed = "download directory could not be created";
constexpr const char* kPartialFailed = "partial download file could not be opened";

// The destination's folder, reached from the base without following a link
// (made where missing), and the partial file's name in it.
struct Place {
  std::shared_ptr<const DownloadSession::KnownFolder> known;
  std::wstring name;
  std::wstring partial_name;
  [[nodiscard]] const tree::Node& base() const { return known->base; }
  [[nodiscard]] const tree::Node& folder() const { return known->folder; }
  // False only when the name was not there when the run first reached the
  // folder: looking for it again would cost a scan of the whole folder on
  // some platforms, and whatever took the name since is replaced anyway.
  [[nodiscard]] bool mayHold(const std::wstring& child) const { return known->names.count(child) != 0; }
};

// Every folder from the base to the known folder is still a folder and no
// link, asked by the paths they were proved at: a link put in a folder's
// place since must not be written through. Otherwise the run walks afresh.
bool stillHolds(const DownloadSession::KnownFolder& known) {
  const std::wstring& base = known.base.path;
  const std::wstring& folder = known.folder.path;
  if (folder.compare(0, base.size(), base) != 0) return false;
  // The base first, then each folder below it up to the known one.
  for (std::size_t end = std::min(base.size(), folder.size());;) {
    if (!tree::isFolderAtPath(folder.substr(0, end))) return false;
    if (end >= folder.size()) break;
    end = std::min(folder.find(L'\\', end + 1), folder.size());
  }
  return true;
}

std::shared_ptr<const DownloadSession::KnownFolder> walkToFolder(const std::wstring& base,
                                                                 const std::wstring& relative) {
  tree::Opened root = tree::openRoot(base);
  if (!root.ok()) return nullptr;
  tree::Opened folder = tree::createDirectories(*root.node, relative);
  if (!folder.ok()) return nullptr;
  std::vector<tree::Child> children;
  if (!tree::listChildren(*folder.node, children).ok()) return nullptr;
  auto known = std::make_shared<DownloadSession::KnownFolder>();
  for (tree::Child& child : children) known->names.insert(std::move(child.name));
  known->base = std::move(*root.node);
  known->folder = std::move(*folder.node);
  return known;
}

std::optional<Place> placeOf(DownloadSession& session, const FileDownloadRequest& request) {
  const std::wstring destination = winpath::lexicallyNormal(request.destination);
  const std::wstring folder = winpath::parentPath(destination);
  const std::wstring name = winpath::filename(destination);
  if (folder.empty() || name.empty() || folder == destination) return std::nullopt;
  std::wstring base = request.within.empty() ? folder : winpath::lexicallyNormal(request.within);
  std::wstring relative = winpath::lexicallyRelative(folder, base);
  if (relative.empty() || relative == L".." || relative.rfind(L"..\\", 0) == 0) return std::nullopt;
  if (relative == L".") relative.clear();
  const std::wstring key = base + L'|' + relative;
  Place place;
  place.known = session.knownFolder(key);
  if (!place.known || !stillHolds(*place.known)) {
    if (request.within.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(folder), ec);
      if (ec) return std::nullopt;
    }
    place.known = walkToFolder(base, relative);
    if (!place.known) return std::nullopt;
    session.rememberFolder(key, place.known);
  }
  place.name = name;
  place.partial_name = name + L".part";
  return place;
}

// What is on disk of the partial file: 0 when there is none. Absent when
// the name holds anything but a plain file with one link.
std::optional<std::uint64_t> partialLength(const Place& place) {
  if (!place.mayHold(place.partial_name)) return 0;
  const tree::Opened part = tree::openChild(place.folder(), place.partial_name);
  if (part.failure.kind == tree::Refusal::kMissing) return 0;
  if (!part.ok() || part.node->isDirectory() || part.node->links != 1) return std::nullopt;
  return part.node->size;
}

bool promote(const std::wstring& partial, const std::wstring& destination) {
  return MoveFileExW(partial.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         FALSE;
}

// Renames the open partial file to its name in the proved folder, replacing
// what is there: the file written is the file renamed, and no second open
// of the partial file is needed (each costs a path walk).
bool promoteOpen(win::FileHandle& partial, const Place& place) {
  tree::Node node;
  node.handle = std::move(partial);
  const bool promoted = tree::move(node, place.base(), place.folder(), place.name, true).ok();
  partial = std::move(node.handle);
  return promoted;
}

// Fills the buffer from WinHTTP's smaller reads, ending early at the end of
// the body, on an error, on cancellation (read between reads) or on a body
// too slow to be waited for, which fails like a broken stream.
struct Fill {
  DWORD filled = 0;
  bool read_failed = false;
  bool end_of_body = false;
  bool cancelled = false;
};

struct SlowBodyWindow {
  std::chrono::milliseconds length;
  std::uint64_t least_bytes = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  // False once a whole window brought too little.
  bool add(DWORD got) {
    bytes += got;
    const auto now = std::chrono::steady_clock::now();
    if (now - start < length) return true;
    if (bytes < least_bytes) return false;
    start = now;
    bytes = 0;
    return true;
  }
};

Fill fillChunk(HINTERNET request, char* buffer, DWORD capacity, const CancellationToken& token,
               SlowBodyWindow& window) {
  Fill f;
  while (f.filled < capacity) {
    if (isSet(token)) {
      f.cancelled = true;
      break;
    }
    DWORD got = 0;
    if (!net::readAvailable(request, buffer + f.filled, capacity - f.filled, &got)) {
      f.read_failed = true;
      break;
    }
    if (got == 0) {
      f.end_of_body = true;
      break;
    }
    f.filled += got;
    if (!window.add(got)) {
      f.read_failed = true;
      break;
    }
  }
  return f;
}

DownloadResult download(DownloadSession& session, const FileDownloadRequest& request, const CancellationToken& token,
                        const ProgressCallback& progress) {
  if (!isValidDownloadRequest(request)) return failed(false, "download request is invalid");
  if (isSet(token)) return outcome(DownloadStatus::Cancelled, false);

  // Nothing is written, and no request sent, through a link or into a file
  // that has a second name elsewhere.
  const std::optional<Place> place = placeOf(session, request);
  if (!place) return failed(false, kDirectoryFailed);
  const std::uint64_t size = request.file.size_bytes;
  if (place->mayHold(place->name)) {
    // Staged by an earlier run that was cancelled or failed later on: kept
    // when it is the signed file (also as a hard link to an unchanged
    // installed file), otherwise removed so that nothing but a verified
    // download takes its name. It is only read here, never written.
    tree::Opened staged = tree::openChild(place->folder(), place->name, tree::kReadAndRemove);
    if (staged.ok() && !staged.node->isDirectory()) {
      if (staged.node->size == size && computeOpenFileSha256(staged.node->handle.get()) == request.file.sha256) {
        return outcome(DownloadStatus::Completed, true);
      }
      if (!tree::remove(*staged.node, place->base()).ok()) return failed(false, "staged file could not be replaced");
    }
  }

  const std::wstring partial = request.destination + L".part";
  const std::optional<std::uint64_t> on_disk = partialLength(*place);
  if (!on_disk) return failed(false, kPartialFailed);
  std::uint64_t offset = *on_disk;
  if (offset > size) offset = 0;

  if (offset == size) {
    // A complete partial file from an earlier run: promote it if it is right,
    // otherwise start over.
    auto digest = computeFileSha256(partial);
    if (digest && *digest == request.file.sha256) {
      if (!promote(partial, request.destination)) return failed(true, "verified download could not be promoted");
      return outcome(DownloadStatus::Completed, true);
    }
    offset = 0;
  }

  const bool resumed = offset > 0;
  if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);

  DownloadConnection object;
  for (int pass = 0;; ++pass) {
    DownloadConnection endpoint = openWatched(session, request.base_url + request.file.download_path,
                                              request.allow_http_localhost, std::nullopt, token);
    if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);
    if (!endpoint.ok()) return failed(resumed, endpoint.message);
    if (endpoint.status != 302 || !endpoint.location) {
      return failed(resumed, "file endpoint did not return one 302 redirect");
    }
    const std::string location = *endpoint.location;
    if (!parseDownloadUrl(location, request.allow_http_localhost)) {
      return failed(resumed, "file redirect target is not allowed");
    }
    finishShortBody(endpoint.request.get());
    endpoint.close();
    object = openWatched(session, location, request.allow_http_localhost,
                         offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt, token);
    if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);
    if (!object.ok()) return failed(resumed, object.message);
    if (object.status == 416 && offset > 0 && pass == 0) {
      // The object no longer satisfies our range (it changed or the partial
      // file is not a prefix of it): one fresh start from the beginning.
      finishShortBody(object.request.get());
      object.close();
      offset = 0;
      if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);
      continue;
    }
    break;
  }

  bool continuing = false;
  if (object.status == 206) {
    auto range = net::queryHeaderText(object.request.get(), WINHTTP_QUERY_CUSTOM, L"Content-Range");
    if (!range || offset == 0 || !isValidContentRange(*range, offset, size)) {
      return failed(resumed, "download returned an invalid Content-Range");
    }
    continuing = true;
  } else if (object.status == 200) {
    offset = 0;
  } else {
    return failed(resumed, "download object returned unexpected HTTP status " + std::to_string(object.status));
  }

  // Checked again right before the open: the folder is writable by others.
  tree::Opened part = tree::openFileForWriting(place->folder(), place->partial_name);
  if (!part.ok()) return failed(resumed, kPartialFailed);
  win::FileHandle file = std::move(part.node->handle);
  Sha256Stream digest;
  {
    // A continued part is hashed from its first byte through the same
    // handle, which then stands where the body continues.
    LARGE_INTEGER start{};
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(continuing ? offset : 0);
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) ||
        (continuing && !digest.updateFromOpenFile(file.get(), offset)) ||
        !SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())) {
      return failed(resumed, continuing ? "partial download could not be resumed" : kPartialFailed);
    }
  }

  // Two buffers: one is written and hashed (on a helper thread for files
  // longer than one chunk) while the other is filled from the network.
  // A small file gets buffers of its own size (one byte more shows a body
  // that runs past the signed size): a build of many small files then does
  // not allocate half a megabyte per file.
  const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(kNetworkBufferBytes, size - offset + 1));
  auto buffers = std::make_unique_for_overwrite<char[]>(2 * static_cast<std::size_t>(chunk));
  if (isSet(token)) {
    FlushFileBuffers(file.get());
    return outcome(DownloadStatus::Cancelled, resumed);
  }

  bool write_failed = false;
  {
    // Closes the request under a blocked read once the token is set.
    net::RequestWatch watch(session.watcher(), object.request, [&token] { return isSet(token); });
    SlowBodyWindow window{std::chrono::milliseconds(session.timeouts().slow_body_ms),
                          session.timeouts().slow_body_bytes};
    ChunkWriter writer(file.get(), digest, size - offset > kNetworkBufferBytes);
    std::uint64_t received = offset;  // handed to the writer
    DWORD in_flight = 0;
    // Waits for the chunk in flight and reports it as on disk.
    auto settle = [&]() {
      if (in_flight == 0) return true;
      if (!writer.wait()) return false;
      offset += in_flight;
      in_flight = 0;
      if (progress) progress(offset, size);
      return true;
    };
    // Bytes received before a failure or a cancellation are kept for the
    // next resume.
    auto stop = [&](DownloadResult result) {
      const bool settled = settle();
      FlushFileBuffers(file.get());
      return settled ? std::move(result) : failed(resumed, "partial download write failed");
    };
    for (int current = 0;; current ^= 1) {
      char* buffer = buffers.get() + static_cast<std::size_t>(current) * chunk;
      const Fill f = fillChunk(object.request.get(), buffer, chunk, token, window);
      if (f.filled > 0) {
        if (received + f.filled > size) return stop(failed(resumed, "download exceeded the signed file size"));
        // The chunk before this one must be on disk before this one goes.
        if (!settle()) return failed(resumed, "partial download write failed");
        writer.submit(buffer, f.filled);
        in_flight = f.filled;
        received += f.filled;
      }
      if (f.cancelled || ((f.read_failed || f.filled > 0) && isSet(token))) {
        return stop(outcome(DownloadStatus::Cancelled, resumed));
      }
      if (f.read_failed) return stop(failed(resumed, "download stream read failed"));
      if (f.end_of_body) break;
    }
    write_failed = !settle();
  }
  if (write_failed) return failed(resumed, "partial download write failed");

  const bool flushed = FlushFileBuffers(file.get()) != FALSE;
  object.close();
  if (!flushed || offset != size) return failed(resumed, "download size does not match the signed manifest");

  if (digest.finish() != request.file.sha256) {
    return failed(resumed, "download SHA-256 does not match the signed manifest");
  }
  if (!promoteOpen(file, *place)) return failed(resumed, "verified download could not be promoted");
  return outcome(DownloadStatus::Completed, resumed);
}
}  // namespace

DownloadResult downloadVerifiedFile(DownloadSession& session, const FileDownloadRequest& request,
                                    const CancellationToken& token, const ProgressCallback& progress) noexcept {
  try {
    return download(session, request, token, progress);
  } catch (...) {
    return failed(false, "download stream read failed");
  }
}

DownloadResult downloadVerifiedFile(const FileDownloadRequest& request, const CancellationToken& token,
                                    const ProgressCallback& progress, const DownloadTimeouts& timeouts) noexcept {
  try {
    DownloadSession session(timeouts);
    return download(session, request, token, progress);
  } catch (...) {
    return failed(false, "download stream read failed");
  }
}

}  // namespace kaldo::download
