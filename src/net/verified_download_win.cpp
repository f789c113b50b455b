#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "net/chunk_writer_win.h"
#include "base/file_sha256.h"
#include "base/proved_tree_win.h"
#include "base/win_path.h"
#include "net/verified_download_win.h"
#include "net/winhttp_session_win.h"

namespace kaldo::download {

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
constexpr const char* kRequestFailed = "download HTTP request failed";

bool isSet(const CancellationToken& token) { return token.cancelled.load(); }

// The download's own text for each step of an exchange that ended before
// its head was read.
const char* headFailureText(http::HttpFailure failure) {
  switch (failure) {
    case http::HttpFailure::kInvalidRequest: return "download URL is not allowed";
    case http::HttpFailure::kSession: return "could not open WinHTTP session";
    case http::HttpFailure::kTimeouts: return "could not configure download timeouts";
    case http::HttpFailure::kConnect: return "could not connect to download service";
    case http::HttpFailure::kOpenRequest: return "could not create download request";
    case http::HttpFailure::kOptions: return "could not apply download request security options";
    case http::HttpFailure::kStatus: return "download HTTP status is invalid";
    case http::HttpFailure::kCancelled: return kCancelledText;
    default: return kRequestFailed;
  }
}

// What a request of the download does with the body after its head: leave
// it unread (the request closes with its connection), read and drop a short
// one (a redirect's, so that WinHTTP can hand the connection to the next
// request; a long one is left after 16 reads, which costs only that one
// connection), or take it.
class DownloadSink : public http::BodySink {
 public:
  bool acceptHead(const http::HttpResponse& head) noexcept final {
    try {
      head_ = head;
    } catch (...) {
      return false;
    }
    switch (decide(*head_)) {
      case Body::kLeave: return false;
      case Body::kDrain: draining_ = true; return true;
      case Body::kRead: return true;
    }
    return false;
  }
  std::span<char> space() noexcept final { return draining_ ? std::span<char>(scratch_) : bodySpace(); }
  bool received(std::size_t bytes) noexcept final { return draining_ ? ++drained_ < 16 : bodyReceived(bytes); }

  [[nodiscard]] const std::optional<http::HttpResponse>& head() const noexcept { return head_; }

 protected:
  enum class Body { kLeave, kDrain, kRead };
  virtual Body decide(const http::HttpResponse& head) noexcept = 0;
  virtual std::span<char> bodySpace() noexcept { return scratch_; }
  virtual bool bodyReceived(std::size_t) noexcept { return false; }

 private:
  std::optional<http::HttpResponse> head_;
  std::array<char, 4096> scratch_;
  bool draining_ = false;
  int drained_ = 0;
};

class HeadOnly final : public DownloadSink {
  Body decide(const http::HttpResponse&) noexcept override { return Body::kLeave; }
};

// One GET of the run. The head's status and Location, or the text of the
// step that failed before the head; `failure` is the whole exchange's.
struct Answer {
  DownloadConnection head;
  http::HttpFailure failure = http::HttpFailure::kNone;
  std::uint32_t windows_error = 0;
};

Answer ask(DownloadSession& session, std::string_view url, bool allow_http_localhost,
           std::optional<std::uint64_t> range_start, DownloadSink& sink, const CancellationToken* token) {
  Answer answer;
  if (!parseDownloadUrl(url, allow_http_localhost)) {
    answer.head.message = "download URL is not allowed";
    answer.failure = http::HttpFailure::kInvalidRequest;
    return answer;
  }
  http::HttpRequest request;
  request.url = std::string(url);
  if (range_start) request.headers.push_back({"Range", "bytes=" + std::to_string(*range_start) + "-"});
  request.also_capture = {"Content-Range"};
  request.sink = &sink;
  // A server that is slow to answer must not hold up a cancellation.
  if (token) request.cancelled = [token] { return isSet(*token); };
  const http::HttpResult result = session.transport().send(request);
  answer.failure = result.failure;
  answer.windows_error = result.windows_error;
  if (!sink.head()) {
    // The proxy's refusal names the proxy, which the player must fix.
    answer.head.message = result.failure == http::HttpFailure::kProxyAuthentication
                              ? result.message
                              : headFailureText(result.failure == http::HttpFailure::kNone ? http::HttpFailure::kInternal
                                                                                           : result.failure);
    return answer;
  }
  answer.head.status = sink.head()->status;
  answer.head.location = http::findHeader(*sink.head(), "Location");
  return answer;
}

DownloadConnection openHead(DownloadSession& session, std::string_view url, bool allow_http_localhost,
                            std::optional<std::uint64_t> range_start) {
  HeadOnly sink;
  return ask(session, url, allow_http_localhost, range_start, sink, nullptr).head;
}

DownloadConnection failedConnection(const char* message) {
  DownloadConnection c;
  c.message = message;
  return c;
}
}  // namespace

DownloadConnection openDownloadRequest(DownloadSession& session, std::string_view url, bool allow_http_localhost,
                                       std::optional<std::uint64_t> range_start) noexcept {
  try {
    return openHead(session, url, allow_http_localhost, range_start);
  } catch (...) {
    return failedConnection(kRequestFailed);
  }
}

DownloadConnection openDownloadRequest(std::string_view url, bool allow_http_localhost,
                                       std::optional<std::uint64_t> range_start,
                                       const DownloadTimeouts& timeouts) noexcept {
  try {
    DownloadSession session(timeouts);
    return openHead(session, url, allow_http_localhost, range_start);
  } catch (...) {
    return failedConnection(kRequestFailed);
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

constexpr const char* kDirectoryFailed = "download directory could not be created";
constexpr const char* kPartialFailed = "partial download file could not be opened";

// The destination's place below the run's root, its folder proved (made
// where missing), with the names that folder held when the run first
// proved it.
struct Place {
  tree::ProvedTree* tree = nullptr;
  std::wstring file;     // the destination, relative to the root
  std::wstring partial;  // its .part
  std::wstring name;
  std::wstring partial_name;
  std::shared_ptr<const std::set<std::wstring>> names;
  // False only when the name was not there when the run first proved the
  // folder (see download_tree_win.h).
  [[nodiscard]] bool mayHold(const std::wstring& child) const { return names->count(child) != 0; }
};

std::optional<Place> placeOf(DownloadTree& folders, const FileDownloadRequest& request) {
  const std::wstring destination = winpath::lexicallyNormal(request.destination);
  const std::wstring folder = winpath::parentPath(destination);
  const std::wstring name = winpath::filename(destination);
  if (folder.empty() || name.empty() || folder == destination) return std::nullopt;
  std::wstring base = request.within.empty() ? folder : winpath::lexicallyNormal(request.within);
  std::wstring relative = winpath::lexicallyRelative(folder, base);
  if (relative.empty() || relative == L".." || relative.rfind(L"..\\", 0) == 0) return std::nullopt;
  if (relative == L".") relative.clear();
  if (request.within.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder), ec);
    if (ec) return std::nullopt;
  }
  Place place;
  place.tree = folders.at(base);
  if (!place.tree) return std::nullopt;
  place.names = folders.folder(relative);
  if (!place.names) return std::nullopt;
  place.name = name;
  place.partial_name = name + L".part";
  place.file = relative.empty() ? name : relative + L'\\' + name;
  place.partial = place.file + L".part";
  return place;
}

// What is on disk of the partial file: 0 when there is none. Absent when
// the name holds anything but a plain file with one link.
std::optional<std::uint64_t> partialLength(const Place& place) {
  if (!place.mayHold(place.partial_name)) return 0;
  const tree::Opened part = place.tree->open(place.partial, tree::kInspect);
  if (part.failure.kind == tree::Refusal::kMissing) return 0;
  if (!part.ok() || part.node->isDirectory() || part.node->links != 1) return std::nullopt;
  return part.node->size;
}

// Renames the open partial file to the destination's name, replacing what
// is there: the file written and hashed is the file renamed, and the tree
// checks where it landed.
bool promote(tree::Node& partial, const Place& place) {
  return place.tree->move(partial, place.file, true, false).ok();
}

// A body that brings fewer than least_bytes within a whole window of
// `length` fails like a broken stream. Asked after every read, on the run's
// clock.
class SlowBodyWindow {
 public:
  SlowBodyWindow(Clock& clock, Clock::Duration length, std::uint64_t least_bytes)
      : clock_(clock), length_(length), least_bytes_(least_bytes), start_(clock.now()) {}
  // False once a whole window brought too little.
  bool add(std::size_t got) {
    bytes_ += got;
    const Clock::TimePoint now = clock_.now();
    if (now - start_ < length_) return true;
    if (bytes_ < least_bytes_) return false;
    start_ = now;
    bytes_ = 0;
    return true;
  }

 private:
  Clock& clock_;
  Clock::Duration length_;
  std::uint64_t least_bytes_;
  Clock::TimePoint start_;
  std::uint64_t bytes_ = 0;
};

// The file endpoint's answer: one 302 to an allowed target, whose short
// body is read so that the connection serves the next request.
class RedirectSink final : public DownloadSink {
 public:
  explicit RedirectSink(bool allow_http_localhost) : allow_(allow_http_localhost) {}

 private:
  Body decide(const http::HttpResponse& head) noexcept override {
    if (head.status != 302) return Body::kLeave;
    const auto location = http::findHeader(head, "Location");
    return location && parseDownloadUrl(*location, allow_) ? Body::kDrain : Body::kLeave;
  }
  bool allow_;
};

// The storage object's answer, written to the partial file. The head
// decides whether the part is continued (206 with the expected range),
// rewritten (200) or left (anything else; a first 416 to a range asks for a
// fresh start). The body is read into two buffers in turn: one is written
// and hashed (on helper threads for files longer than one chunk) while the
// other fills from the network.
class PartialFileSink final : public DownloadSink {
 public:
  PartialFileSink(DownloadSession& session, const FileDownloadRequest& request, const Place& place,
                  const CancellationToken& token, const ProgressCallback& progress, std::uint64_t offset,
                  bool resumed, bool first_pass)
      : session_(session),
        request_(request),
        place_(place),
        token_(token),
        progress_(progress),
        size_(request.file.size_bytes),
        offset_(offset),
        resumed_(resumed),
        first_pass_(first_pass) {}

  // The object answered 416 to the range: start again from 0.
  [[nodiscard]] bool restart() const noexcept { return restart_; }
  // Set when the head was refused for a reason of the download's own.
  [[nodiscard]] const std::optional<DownloadResult>& refusal() const noexcept { return refusal_; }

  // After the exchange: what came before the end, a failure or a cancel is
  // written like a full chunk, then the file is checked and promoted. A
  // transfer that broke (the body failed or ended short) is kBroken; a
  // complete file with another digest is discarded and kWrongDigest.
  enum class Verdict { kFinal, kBroken, kWrongDigest };
  DownloadResult finish(http::HttpFailure failure) {
    const DWORD tail = filled_;
    if (!broken() && filled_ > 0) (void)submitFilled();
    if (exceeded_) return stop(failed(resumed_, "download exceeded the signed file size"));
    if (write_failed_) return failed(resumed_, "partial download write failed");
    const bool body_failed = failure != http::HttpFailure::kNone;
    if (failure == http::HttpFailure::kCancelled || ((body_failed || tail > 0) && isSet(token_))) {
      return stop(outcome(DownloadStatus::Cancelled, resumed_));
    }
    if (body_failed) {
      verdict_ = Verdict::kBroken;
      return stop(failed(resumed_, "download stream read failed"));
    }
    const bool written = settle();
    writer_.reset();
    if (!written) return failed(resumed_, "partial download write failed");
    const bool flushed = FlushFileBuffers(file_.handle.get()) != FALSE;
    if (flushed && offset_ < size_) verdict_ = Verdict::kBroken;
    if (!flushed || offset_ != size_) return failed(resumed_, "download size does not match the signed manifest");
    if (digest_.finish() != request_.file.sha256) {
      // Nothing of it can be trusted as a prefix for a resume.
      LARGE_INTEGER start{};
      if (SetFilePointerEx(file_.handle.get(), start, nullptr, FILE_BEGIN) && SetEndOfFile(file_.handle.get())) {
        offset_ = 0;
        verdict_ = Verdict::kWrongDigest;
      }
      FlushFileBuffers(file_.handle.get());
      return failed(resumed_, "download SHA-256 does not match the signed manifest");
    }
    if (!promote(file_, place_)) return failed(resumed_, "verified download could not be promoted");
    return outcome(DownloadStatus::Completed, resumed_);
  }

  [[nodiscard]] Verdict verdict() const noexcept { return verdict_; }
  // The partial file's length now.
  [[nodiscard]] std::uint64_t onDisk() const noexcept { return offset_; }
  // A new byte of this answer reached the partial file.
  [[nodiscard]] bool wrote() const noexcept { return wrote_; }
  // The status of a head refused for it; 0 otherwise.
  [[nodiscard]] std::uint16_t refusedStatus() const noexcept { return refused_status_; }

 private:
  Body decide(const http::HttpResponse& head) noexcept override {
    try {
      return open(head);
    } catch (...) {
      refusal_ = failed(resumed_, kRequestFailed);
      return Body::kLeave;
    }
  }

  Body refuse(DownloadResult result) {
    refusal_ = std::move(result);
    return Body::kLeave;
  }

  Body open(const http::HttpResponse& head) {
    if (isSet(token_)) return refuse(outcome(DownloadStatus::Cancelled, resumed_));
    if (head.status == 416 && offset_ > 0 && first_pass_) {
      // The object no longer satisfies our range (it changed or the partial
      // file is not a prefix of it): one fresh start from the beginning.
      restart_ = true;
      return Body::kDrain;
    }
    bool continuing = false;
    if (head.status == 206) {
      const auto range = http::findHeader(head, "Content-Range");
      if (!range || offset_ == 0 || !isValidContentRange(*range, offset_, size_)) {
        return refuse(failed(resumed_, "download returned an invalid Content-Range"));
      }
      continuing = true;
    } else if (head.status == 200) {
      offset_ = 0;
    } else {
      refused_status_ = head.status;
      return refuse(failed(resumed_, "download object returned unexpected HTTP status " + std::to_string(head.status)));
    }

    // Checked again right before the open: the folder is writable by others.
    tree::Opened part = place_.tree->openForWriting(place_.partial);
    if (!part.ok()) return refuse(failed(resumed_, kPartialFailed));
    file_ = std::move(*part.node);
    {
      // A continued part is hashed from its first byte through the same
      // handle, which then stands where the body continues.
      LARGE_INTEGER start{};
      LARGE_INTEGER position;
      position.QuadPart = static_cast<LONGLONG>(continuing ? offset_ : 0);
      if (!SetFilePointerEx(file_.handle.get(), start, nullptr, FILE_BEGIN) ||
          (continuing && !digest_.updateFromOpenFile(file_.handle.get(), offset_)) ||
          !SetFilePointerEx(file_.handle.get(), position, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.handle.get())) {
        return refuse(failed(resumed_, continuing ? "partial download could not be resumed" : kPartialFailed));
      }
    }
    // A small file gets buffers of its own size (one byte more shows a body
    // that runs past the signed size): a build of many small files then
    // does not allocate half a megabyte per file.
    chunk_ = static_cast<DWORD>(std::min<std::uint64_t>(kNetworkBufferBytes, size_ - offset_ + 1));
    buffers_ = std::make_unique_for_overwrite<char[]>(2 * static_cast<std::size_t>(chunk_));
    if (isSet(token_)) {
      FlushFileBuffers(file_.handle.get());
      return refuse(outcome(DownloadStatus::Cancelled, resumed_));
    }
    received_ = offset_;
    window_.emplace(session_.clock(), std::chrono::milliseconds(session_.timeouts().slow_body_ms),
                    session_.timeouts().slow_body_bytes);
    writer_.emplace(file_.handle.get(), digest_, size_ - offset_ > kNetworkBufferBytes);
    return Body::kRead;
  }

  char* current() const { return buffers_.get() + static_cast<std::size_t>(current_) * chunk_; }

  std::span<char> bodySpace() noexcept override { return {current() + filled_, chunk_ - filled_}; }

  bool bodyReceived(std::size_t bytes) noexcept override {
    filled_ += static_cast<DWORD>(bytes);
    if (!window_->add(bytes)) return false;  // a read failure once the chunk is written
    return filled_ < chunk_ || submitFilled();
  }

  [[nodiscard]] bool broken() const { return exceeded_ || write_failed_; }

  // Hands the filled buffer to the writer once the one before it is on disk.
  bool submitFilled() {
    if (received_ + filled_ > size_) {
      exceeded_ = true;  // nothing of this chunk is written
      return false;
    }
    if (!settle()) {
      write_failed_ = true;
      return false;
    }
    writer_->submit(current(), filled_);
    in_flight_ = filled_;
    received_ += filled_;
    filled_ = 0;
    current_ ^= 1;
    return true;
  }

  // Waits for the chunk in flight and reports it as on disk.
  bool settle() {
    if (in_flight_ == 0) return true;
    if (!writer_->wait()) return false;
    offset_ += in_flight_;
    in_flight_ = 0;
    wrote_ = true;
    if (progress_) progress_(offset_, size_);
    return true;
  }

  // Bytes received before a failure or a cancellation are kept for the
  // next resume.
  DownloadResult stop(DownloadResult result) {
    const bool settled = settle();
    writer_.reset();
    FlushFileBuffers(file_.handle.get());
    return settled ? std::move(result) : failed(resumed_, "partial download write failed");
  }

  DownloadSession& session_;
  const FileDownloadRequest& request_;
  const Place& place_;
  const CancellationToken& token_;
  const ProgressCallback& progress_;
  const std::uint64_t size_;
  std::uint64_t offset_;    // on disk
  std::uint64_t received_ = 0;  // handed to the writer
  const bool resumed_;
  const bool first_pass_;
  bool restart_ = false;
  bool wrote_ = false;
  std::uint16_t refused_status_ = 0;
  Verdict verdict_ = Verdict::kFinal;
  bool exceeded_ = false;
  bool write_failed_ = false;
  std::optional<DownloadResult> refusal_;
  tree::Node file_;  // the partial file, opened through the tree
  Sha256Stream digest_;
  DWORD chunk_ = 0;
  std::unique_ptr<char[]> buffers_;
  int current_ = 0;
  DWORD filled_ = 0;
  DWORD in_flight_ = 0;
  std::optional<SlowBodyWindow> window_;
  // Last: its destruction waits for the chunk in flight, which reads the
  // buffers and writes the file.
  std::optional<ChunkWriter> writer_;
};

// A certificate or TLS refusal: the same on every try.
bool isSecureChannelRefusal(std::uint32_t error) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return true;
    default: return false;
  }
}

// A failure of the exchange itself, before or inside the body, that a
// later try may not meet: the connection was refused, reset or dropped, or
// a wait of the transport ran out.
bool isNetworkFailure(const Answer& answer) {
  const http::HttpFailure failure = answer.failure;
  return (failure == http::HttpFailure::kExchange || failure == http::HttpFailure::kStatus ||
          failure == http::HttpFailure::kRead) &&
         !isSecureChannelRefusal(answer.windows_error);
}

// What a storage host answers when a link has expired or it is briefly
// unable to serve: worth a fresh redirect and another try on a resume.
bool isPassingStorageStatus(std::uint16_t status) {
  return status == 403 || status == 404 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// The tries of one file: each asks the file endpoint again for a fresh
// redirect (a storage link may expire) and continues the partial file from
// its length; a try that broke waits on the session's clock, the player's
// cancel ending the wait at once, until a bound says the network is gone.
class Retrier {
 public:
  Retrier(DownloadSession& session, const FileDownloadRequest& request, const Place& place,
          const CancellationToken& token, const ProgressCallback& progress, std::uint64_t offset, bool resumed)
      : session_(session),
        request_(request),
        place_(place),
        token_(token),
        progress_(progress),
        limits_(session.timeouts()),
        offset_(offset),
        resumed_(resumed),
        last_byte_(session.clock().now()) {}

  DownloadResult run() {
    for (bool first = true;; first = false) {
      std::optional<std::uint32_t> retry_after;
      bool wrote = false;
      const std::optional<DownloadResult> end = tryOnce(!first, retry_after, wrote);
      if (end) return *end;
      if (isSet(token_)) return outcome(DownloadStatus::Cancelled, resumed_);
      if (!again_) continue;  // a fresh start at once
      if (wrote) {
        quiet_ = 0;
        last_byte_ = session_.clock().now();
      } else if (!first) {
        ++quiet_;
      }
      if (limits_.retry_attempts == 0 || quiet_ >= limits_.retry_attempts) return last_;
      const Clock::Duration wait = backoff(retry_after);
      const Clock::TimePoint until = session_.clock().now() + wait;
      if (until - last_byte_ > std::chrono::milliseconds(limits_.retry_stall_ms)) return last_;
      waiting_ = true;
      session_.noticeRetry(++retries_);
      if (!session_.clock().sleepUntil(until, token_.stop.get_token()) || isSet(token_)) {
        return outcome(DownloadStatus::Cancelled, resumed_);
      }
    }
  }

 private:
  Clock::Duration backoff(std::optional<std::uint32_t> retry_after) const {
    if (retry_after) {
      return std::min<Clock::Duration>(std::chrono::seconds(*retry_after),
                                       std::chrono::milliseconds(limits_.retry_after_max_ms));
    }
    const unsigned doublings = std::min(quiet_, 20u);
    return std::min<Clock::Duration>(std::chrono::milliseconds(limits_.backoff_first_ms) * (1LL << doublings),
                                     std::chrono::milliseconds(limits_.backoff_max_ms));
  }

  // The end of the file's download, or nothing when another try follows:
  // again_ says after a wait, otherwise at once from the start.
  std::optional<DownloadResult> tryOnce(bool resuming, std::optional<std::uint32_t>& retry_after, bool& wrote) {
    again_ = true;
    RedirectSink redirect(request_.allow_http_localhost);
    const Answer endpoint = ask(session_, request_.base_url + request_.file.download_path,
                                request_.allow_http_localhost, std::nullopt, redirect, &token_);
    if (isSet(token_)) return outcome(DownloadStatus::Cancelled, resumed_);
    if (!endpoint.head.ok()) return retryIf(isNetworkFailure(endpoint), failed(resumed_, endpoint.head.message));
    if (endpoint.head.status != 302 || !endpoint.head.location) {
      return failed(resumed_, "file endpoint did not return one 302 redirect");
    }
    const std::string location = *endpoint.head.location;
    if (!parseDownloadUrl(location, request_.allow_http_localhost)) {
      return failed(resumed_, "file redirect target is not allowed");
    }
    // The page hears once that the bytes flow again after a wait.
    const ProgressCallback told = [this](std::uint64_t on_disk, std::uint64_t size) {
      if (waiting_) {
        waiting_ = false;
        session_.noticeRetry(0);
      }
      if (progress_) progress_(on_disk, size);
    };
    PartialFileSink object(session_, request_, place_, token_, told, offset_, resumed_, !restarted_);
    const Answer answer = ask(session_, location, request_.allow_http_localhost,
                              offset_ > 0 ? std::optional<std::uint64_t>(offset_) : std::nullopt, object, &token_);
    if (object.restart()) {
      restarted_ = true;
      offset_ = 0;
      again_ = false;
      if (isSet(token_)) return outcome(DownloadStatus::Cancelled, resumed_);
      return std::nullopt;
    }
    if (!object.head()) {
      if (isSet(token_)) return outcome(DownloadStatus::Cancelled, resumed_);
      return retryIf(isNetworkFailure(answer), failed(resumed_, answer.head.message));
    }
    if (object.refusal()) {
      const bool resume = resuming || offset_ > 0;
      if (resume && isPassingStorageStatus(object.refusedStatus())) retry_after = http::retryAfterSeconds(*object.head());
      return retryIf(resume && isPassingStorageStatus(object.refusedStatus()), *object.refusal());
    }
    DownloadResult result = object.finish(answer.failure);
    offset_ = object.onDisk();
    wrote = object.wrote();
    switch (object.verdict()) {
      case PartialFileSink::Verdict::kFinal: return result;
      case PartialFileSink::Verdict::kBroken: return retryIf(true, std::move(result));
      case PartialFileSink::Verdict::kWrongDigest:
        // Once more from the start: the storage may have served a broken copy.
        if (refetched_) return result;
        refetched_ = true;
        again_ = false;
        return std::nullopt;
    }
    return result;
  }

  std::optional<DownloadResult> retryIf(bool retry, DownloadResult result) {
    if (!retry) return result;
    last_ = std::move(result);
    return std::nullopt;
  }

  DownloadSession& session_;
  const FileDownloadRequest& request_;
  const Place& place_;
  const CancellationToken& token_;
  const ProgressCallback& progress_;
  const DownloadTimeouts& limits_;
  std::uint64_t offset_;
  const bool resumed_;
  Clock::TimePoint last_byte_;  // of the last try that wrote one, or of the first try
  unsigned quiet_ = 0;          // retries in a row without a new byte
  unsigned retries_ = 0;
  bool again_ = true;
  bool waiting_ = false;
  bool restarted_ = false;  // after a 416 to the range
  bool refetched_ = false;  // after a digest mismatch
  DownloadResult last_;
};

DownloadResult download(DownloadSession& session, DownloadTree& folders, const FileDownloadRequest& request,
                        const CancellationToken& token, const ProgressCallback& progress) {
  if (!isValidDownloadRequest(request)) return failed(false, "download request is invalid");
  if (isSet(token)) return outcome(DownloadStatus::Cancelled, false);

  // Nothing is written, and no request sent, through a link or into a file
  // that has a second name elsewhere.
  const std::optional<Place> place = placeOf(folders, request);
  if (!place) return failed(false, kDirectoryFailed);
  const std::uint64_t size = request.file.size_bytes;
  if (place->mayHold(place->name)) {
    // Staged by an earlier run that was cancelled or failed later on: kept
    // when it is the signed file (also as a hard link to an unchanged
    // installed file), otherwise removed so that nothing but a verified
    // download takes its name. It is only read here, never written.
    tree::Opened staged = place->tree->open(place->file, tree::kReadAndRemove);
    if (staged.ok() && !staged.node->isDirectory()) {
      if (staged.node->size == size && computeOpenFileSha256(staged.node->handle.get()) == request.file.sha256) {
        return outcome(DownloadStatus::Completed, true);
      }
      if (!place->tree->remove(*staged.node).ok()) return failed(false, "staged file could not be replaced");
    }
  }

  const std::optional<std::uint64_t> on_disk = partialLength(*place);
  if (!on_disk) return failed(false, kPartialFailed);
  std::uint64_t offset = *on_disk;
  if (offset > size) offset = 0;

  if (offset == size) {
    // A complete partial file from an earlier run: promoted through the
    // handle it was hashed with if it is right, otherwise started over.
    tree::Opened part = place->tree->open(place->partial, tree::kReadAndRemove);
    if (part.ok() && !part.node->isDirectory() && part.node->links == 1 && part.node->size == size &&
        computeOpenFileSha256(part.node->handle.get()) == request.file.sha256) {
      if (!promote(*part.node, *place)) return failed(true, "verified download could not be promoted");
      return outcome(DownloadStatus::Completed, true);
    }
    offset = 0;
  }

  const bool resumed = offset > 0;
  if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);

  return Retrier(session, request, *place, token, progress, offset, resumed).run();
}
}  // namespace

DownloadResult downloadVerifiedFile(DownloadSession& session, DownloadTree& folders,
                                    const FileDownloadRequest& request, const CancellationToken& token,
                                    const ProgressCallback& progress) noexcept {
  try {
    return download(session, folders, request, token, progress);
  } catch (...) {
    return failed(false, "download stream read failed");
  }
}

DownloadResult downloadVerifiedFile(const FileDownloadRequest& request, const CancellationToken& token,
                                    const ProgressCallback& progress, const DownloadTimeouts& timeouts) noexcept {
  try {
    DownloadSession session(timeouts);
    DownloadTree folders;
    return download(session, folders, request, token, progress);
  } catch (...) {
    return failed(false, "download stream read failed");
  }
}

}  // namespace kaldo::download
