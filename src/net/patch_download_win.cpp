/*
 * Rebuilds a file from chunks of the installed file plus ranges fetched from the storage host, and
 * hands over to the full download when that does not work out. A Patcher gets the chunk index,
 * matches it against the installed file and walks the chunks in file order: matched ones are read
 * ahead and hashed again, missing runs go through a RangeSink. Both ways write at the same file
 * position of the ".part" file and feed the same whole-file digest, so queued copies must be
 * written out before a range starts. The final name is given only after that digest matches.
 */
#include "net/patch_download_win.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/file_sha256.h"
#include "base/proved_tree_win.h"
#include "base/win_path.h"
#include "net/chunk_hashers_win.h"
#include "net/chunk_index.h"
#include "net/chunk_scan_win.h"
#include "net/verified_download_win.h"

namespace kaldo::download {
namespace {

constexpr std::uint64_t kRedirectBodyLimit = 65536;
constexpr std::size_t kCopyBufferBytes = 1u << 20;
// Copied chunks read ahead of their checks: enough to keep every hashing
// thread busy, a few MiB at most.
constexpr std::size_t kCopySlots = 32;
// A range request carries at most this much, so that one request's failure
// costs little and a coalesced run stays a few requests.
constexpr std::uint64_t kMaxRangeBytes = 64u * 1024 * 1024;

bool isSet(const CancellationToken& token) { return token.cancelled.load(); }

// Why the patch path gave up; the full download follows.
struct Fallback {
  std::string reason;
  bool discard_part = false;  // the part is not a verified prefix: start the full download from 0
};

http::HttpRequest getRequest(const std::string& url, const CancellationToken& token) {
  http::HttpRequest request;
  request.url = url;
  // RangeSink compares Content-Range with the range it asked for, so the header has to be
  // captured. The cancelled callback refers to the token, which must outlive the request.
  request.also_capture = {"Content-Range"};
  request.cancelled = [&token] { return isSet(token); };
  return request;
}

// One missing run of chunks as one closed range: the body is written behind
// the verified prefix and every chunk is checked the moment its last byte
// arrives. A chunk that differs stops the body; the part is cut back to the
// last chunk that matched.
class RangeSink final : public http::BodySink {
 public:
  // The range is chunks first up to, but not including, end, and must not be empty: acceptHead
  // reads both the first and the last chunk. The file, digest, chunks, token and callback are
  // borrowed for the length of one request.
  RangeSink(HANDLE part, WholeFileHasher& whole, const std::vector<ChunkEntry>& chunks, std::size_t first,
            std::size_t end, std::uint64_t file_size, const CancellationToken& token,
            const std::function<void(std::uint64_t)>& wrote)
      : part_(part), whole_(whole), chunks_(chunks), next_(first), end_(end), file_size_(file_size), token_(token),
        wrote_(wrote), buffer_(std::make_unique_for_overwrite<char[]>(kCopyBufferBytes)) {}

  bool acceptHead(const http::HttpResponse& head) noexcept override {
    // HTTP ranges include their last byte. Chunks at offset 100 (50 bytes) and 150 (30 bytes) of a
    // 1000-byte file must be answered with "bytes 100-179/1000". A 200 with the whole file is
    // refused, since its first byte would not belong at this offset.
    const std::uint64_t first = chunks_[next_].offset;
    const std::uint64_t last = chunks_[end_ - 1].offset + chunks_[end_ - 1].length - 1;
    const auto range = http::findHeader(head, "Content-Range");
    if (head.status != 206 || !range ||
        *range != "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(file_size_)) {
      failure_ = "storage host did not answer the closed range";
      return false;
    }
    chunk_hash_ = std::make_unique<Sha256Stream>();
    return true;
  }
  std::span<char> space() noexcept override { return {buffer_.get(), kCopyBufferBytes}; }
  bool received(std::size_t bytes) noexcept override {
    std::size_t at = 0;
    while (at < bytes) {
      if (next_ == end_) {
        failure_ = "storage host sent more than the range";
        return false;
      }
      const ChunkEntry& chunk = chunks_[next_];
      // A read may end inside a chunk or span several. With 40 of 100 bytes held and 130 arriving,
      // 60 finish this chunk, and the remaining 70 go to the next one; if that has 60 bytes it is
      // finished too, and the last 10 start another or, past the range's end, fail the request.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - at, chunk.length - in_chunk_));
      chunk_hash_->update(buffer_.get() + at, take);
      pending_.append(buffer_.get() + at, take);
      in_chunk_ += take;
      at += take;
      if (in_chunk_ < chunk.length) continue;
      const auto digest = chunk_hash_->finish();
      if (!digest || chunkHashOfHex(*digest) != chunk.hash) {
        failure_ = "a fetched chunk differs from the index";
        return false;
      }
      // Only a checked chunk reaches the part: it stays a verified prefix.
      DWORD written = 0;
      if (!WriteFile(part_, pending_.data(), static_cast<DWORD>(pending_.size()), &written, nullptr) ||
          written != pending_.size()) {
        failure_ = "partial download write failed";
        return false;
      }
      // Fed only after the write succeeded and in file order, so the digest follows the bytes that
      // are in the part.
      whole_.feed(pending_.data(), pending_.size());
      fetched_ += chunk.length;
      wrote_(chunk.length);
      pending_.clear();
      in_chunk_ = 0;
      ++next_;
      chunk_hash_ = std::make_unique<Sha256Stream>();
    }
    // Cancellation is looked at after the bytes are used, so chunks completed by this read are
    // kept; an unfinished one is dropped with the sink. No failure text is set, so the caller must
    // check the token itself.
    return !isSet(token_);
  }

  // The first chunk not yet written; when it equals the range's end, the whole run arrived.
  [[nodiscard]] std::size_t next() const noexcept { return next_; }
  // Null unless the sink itself refused the answer; the texts are literals, so the pointer stays
  // valid after the sink is gone.
  [[nodiscard]] const char* failure() const noexcept { return failure_; }
  [[nodiscard]] std::uint64_t fetched() const noexcept { return fetched_; }

 private:
  HANDLE part_;
  WholeFileHasher& whole_;
  const std::vector<ChunkEntry>& chunks_;
  std::size_t next_;
  const std::size_t end_;
  const std::uint64_t file_size_;
  const CancellationToken& token_;
  const std::function<void(std::uint64_t)>& wrote_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<Sha256Stream> chunk_hash_;
  std::string pending_;  // the current chunk's bytes, at most one maximum chunk
  std::uint64_t in_chunk_ = 0;
  std::uint64_t fetched_ = 0;
  const char* failure_ = nullptr;
};

// The part a resumed download already holds, into the whole-file digest.
bool feedFromOpenFile(WholeFileHasher& whole, HANDLE file, std::uint64_t length) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
  while (length > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(length, kCopyBufferBytes));
    DWORD got = 0;
    if (!ReadFile(file, buffer.get(), want, &got, nullptr) || got == 0) return false;
    whole.feed(buffer.get(), got);
    length -= got;
  }
  return true;
}

// The offset travels in the call, split into two 32-bit halves: 0x100000005 becomes Offset 5 and
// OffsetHigh 1. A short read counts as failure, because a chunk is only useful whole.
bool readAt(HANDLE file, std::uint64_t offset, void* data, DWORD size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(file, data, size, &got, &at) && got == size;
}

// One attempt at patching one file. The references are borrowed from downloadPatchedFile for its
// duration, and tree_ and place_ are filled by run, so that the caller can remove the part
// afterwards.
class Patcher {
 public:
  Patcher(DownloadSession& session, DownloadTree& folders, const FileDownloadRequest& request,
          const std::wstring& installed, const CancellationToken& token, const ProgressCallback& progress,
          PatchReport& report, const KnownIndexes& known)
      : session_(session), folders_(folders), request_(request), installed_(installed), token_(token),
        progress_(progress), report_(report), known_(known) {}

  // A result when the file is done or cancelled; a fallback otherwise.
  std::optional<DownloadResult> run(Fallback& fallback) {
    // Leaves the reason in fallback and yields the empty result that makes the caller start the
    // full download.
    const auto give_up = [&](std::string reason, bool discard = false) {
      fallback = {std::move(reason), discard};
      return std::nullopt;
    };
    if (!isValidDownloadRequest(request_) || request_.within.empty()) return give_up("not a patchable request");
    const std::wstring root = winpath::lexicallyNormal(request_.within);
    const std::wstring destination = winpath::lexicallyNormal(request_.destination);
    place_ = winpath::lexicallyRelative(destination, root);
    if (place_.empty() || place_ == L"." || place_.rfind(L"..", 0) == 0) return give_up("not below the root");
    tree_ = folders_.at(root);
    folder_ = winpath::parentPath(place_);
    // When parentPath hands back the place itself, folder_ is emptied so that the file name is not
    // taken for a folder.
    if (folder_ == place_) folder_.clear();
    if (!tree_ || !folders_.folder(folder_)) {
      return give_up("folder not proved");
    }
    // A staged file is the full download's to check and keep.
    const tree::Opened staged = tree_->open(place_, tree::kInspect);
    if (staged.failure.kind != tree::Refusal::kMissing) return give_up("already staged");

    std::string why;
    std::optional<FetchedChunkIndex> fetched;
    // Points either at the caller's index or into fetched, which therefore has to live until run
    // returns.
    const FetchedChunkIndex* fresh = known_.fresh;
    if (!fresh) {
      fetched = fetchChunkIndex(session_, request_, token_, why);
      // The token comes before the result: a cancelled fetch also returns nothing, and must not
      // lead to a full download.
      if (isSet(token_)) return cancelled();
      if (!fetched) return give_up(why);
      fresh = &*fetched;
    }
    report_.index_bytes = fresh->bytes.size();
    const ChunkIndex& index = fresh->index;
    const std::vector<ChunkEntry>& chunks = index.chunks;

    tree::Opened installed = tree_->open(installed_, tree::kRead);
    if (!installed.ok() || installed.node->isDirectory()) return give_up("installed file not readable");
    // An index of the installed file, cut the same way, spares the pass over
    // it: every chunk copied is hashed again anyway.
    ChunkScan scan;
    const ChunkIndex* held = known_.installed;
    // Chunks cut with other parameters would have other boundaries, and a different size shows
    // that the index is not of this file. An index that is stale at the same size does no harm to
    // the result: each copied chunk is hashed before it is written.
    if (held && (held->file_size != installed.node->size || held->params != index.params)) held = nullptr;
    if (!held) {
      scan = scanOpenFileChunks(installed.node->handle.get(), index.params, false);
      if (!scan.ok) return give_up("installed file not readable");
    }
    // Runs parallel to chunks: an entry is the installed chunk to copy from, or null when the
    // chunk must be fetched. The entries point into held or scan, so both must stay as they are
    // during the loop.
    const std::vector<const ChunkEntry*> source = matchChunks(chunks, held ? held->chunks : scan.chunks);
    // Nothing to copy: the whole file travels anyway, in one plain request.
    if (std::find_if(source.begin(), source.end(), [](const ChunkEntry* c) { return c != nullptr; }) ==
        source.end()) {
      return give_up("installed file shares no chunk");
    }

    tree::Opened part = tree_->openForWriting(place_ + L".part");
    if (!part.ok()) return give_up("partial file not opened");
    folders_.noteCreated(folder_, winpath::filename(place_) + L".part");
    HANDLE file = part.node->handle.get();
    // A part left by a cancel continues at the start of the chunk it ends in.
    std::size_t next = 0;
    while (next < chunks.size() && chunks[next].offset + chunks[next].length <= part.node->size) ++next;
    std::uint64_t offset = next < chunks.size() ? chunks[next].offset : request_.file.size_bytes;
    WholeFileHasher whole;
    ChunkHashers hashers(chunkHashThreads(), kCopySlots, index.params.max_size);
    if (!whole.ok() || !hashers.ok()) return give_up("patch failed");
    LARGE_INTEGER start{};
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    // The order matters: rewind, read the kept prefix into the digest, return to its end, then cut
    // the file there. The prefix is not compared chunk by chunk; the whole-file digest at the end
    // covers it. Failure discards the part, as its contents could not be read back or trimmed.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !feedFromOpenFile(whole, file, offset) ||
        !SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      return give_up("partial file not resumed", true);
    }
    // offset is how far the part has been written, and progress is reported as that total rather
    // than as the step.
    const std::function<void(std::uint64_t)> wrote = [&](std::uint64_t bytes_done) {
      offset += bytes_done;
      if (progress_) progress_(offset, request_.file.size_bytes);
    };
    // Reports the resumed position without moving it, so progress does not seem to start from
    // zero.
    if (offset > 0) wrote(0);

    // Copied chunks are read ahead and hashed again on the hashing threads
    // (the installed file may have changed since it was scanned); each is
    // written once its hash matched, in file order.
    const auto writeOldest = [&]() -> std::optional<Fallback> {
      ChunkHashers::Slot* slot = hashers.oldest();
      std::optional<Fallback> failure;
      DWORD written = 0;
      if (!slot->hash || *slot->hash != chunks[slot->tag].hash) {
        failure = Fallback{"installed chunk changed", false};
      } else if (!WriteFile(file, slot->data.get(), static_cast<DWORD>(slot->size), &written, nullptr) ||
                 written != slot->size) {
        failure = Fallback{"partial download write failed", true};
      } else {
        whole.feed(slot->data.get(), slot->size);
        report_.copied_bytes += slot->size;
        wrote(slot->size);
      }
      hashers.release(slot);
      return failure;
    };
    const auto writeAll = [&]() -> std::optional<Fallback> {
      while (hashers.inFlight()) {
        if (auto failure = writeOldest()) return failure;
      }
      return std::nullopt;
    };

    while (next < chunks.size()) {
      // Chunks still in flight are dropped here. They were not written yet, so the next run finds
      // the part shorter and copies them again.
      if (isSet(token_)) return cancelled();
      if (source[next]) {
        ChunkHashers::Slot* slot = nullptr;
        // With no slot free, the oldest chunk is written out to make room, which bounds how far
        // the reading runs ahead.
        while (!(slot = hashers.freeSlot())) {
          if (auto failure = writeOldest()) return give_up(failure->reason, failure->discard_part);
        }
        const ChunkEntry& from = *source[next];
        if (!readAt(installed.node->handle.get(), from.offset, slot->data.get(), from.length)) {
          hashers.release(slot);
          return give_up("installed file not readable");
        }
        slot->size = from.length;
        // The tag is the chunk's index, by which writeOldest finds the expected hash; it has to be
        // set before the slot is submitted.
        slot->tag = next;
        hashers.submit(slot);
        // Moves on when the chunk is queued, not when it is written, so next can be ahead of
        // offset until writeAll has run.
        ++next;
        continue;
      }
      // The sink writes at the file's current position and feeds the same digest, so the copies
      // queued before this run have to be in the part first.
      if (auto failure = writeAll()) return give_up(failure->reason, failure->discard_part);
      std::size_t end = next + 1;
      std::uint64_t run_bytes = chunks[next].length;
      // The run ends at a chunk that can be copied or where the limit would be passed: with 3 MiB
      // chunks it takes 21 (63 MiB), as a 22nd would make 66. The first chunk is taken without the
      // test, so each request covers at least one.
      while (end < chunks.size() && !source[end] && run_bytes + chunks[end].length <= kMaxRangeBytes) {
        run_bytes += chunks[end].length;
        ++end;
      }
      const std::string location = storageLocation(why);
      if (location.empty()) return give_up(why);
      RangeSink sink(file, whole, chunks, next, end, request_.file.size_bytes, token_, wrote);
      http::HttpRequest range = getRequest(location, token_);
      range.headers.push_back({"Range", "bytes=" + std::to_string(chunks[next].offset) + "-" +
                                            std::to_string(chunks[end - 1].offset + chunks[end - 1].length - 1)});
      range.sink = &sink;
      const http::HttpResult answer = session_.transport().send(range);
      report_.fetched_bytes += sink.fetched();
      // Taken over before the checks below, which compare it with end to tell whether the whole
      // run arrived.
      next = sink.next();
      // Cancellation is checked first, because it also makes the sink and the transport stop. Then
      // the sink's own reason is preferred to the general one, and a body that ended early without
      // a transport failure is caught by next != end.
      if (isSet(token_)) return cancelled();
      if (sink.failure()) return give_up(sink.failure());
      if (answer.failure != http::HttpFailure::kNone || next != end) return give_up("range request failed");
    }
    // The last copied chunks may still be queued; the digest is complete only once they are
    // written.
    if (auto failure = writeAll()) return give_up(failure->reason, failure->discard_part);
    if (isSet(token_)) return cancelled();
    // Flushed before the move, so that the final name is not given to data still waiting in the
    // system's cache.
    if (!FlushFileBuffers(file)) return give_up("partial download write failed", true);
    // The last word on the file, including a prefix kept from an earlier run. A mismatch cannot be
    // traced to one chunk, so the whole part is discarded.
    if (whole.finish() != request_.file.sha256) return give_up("patched file does not match", true);
    if (!tree_->move(*part.node, place_, true, false).ok()) {
      // A result, not a fallback: the contents matched and only the move failed, so the file is
      // not downloaded again.
      return DownloadResult{DownloadStatus::Failed, "verified download could not be promoted", false};
    }
    report_.patched = true;
    return DownloadResult{DownloadStatus::Completed, {}, false};
  }

  // Null until run has got the tree for the root, so the caller has to test it before removing a
  // part.
  [[nodiscard]] tree::ProvedTree* tree() const noexcept { return tree_; }
  [[nodiscard]] const std::wstring& place() const noexcept { return place_; }

 private:
  // Leaves the part where it is, which lets a later run continue from its last whole chunk.
  std::optional<DownloadResult> cancelled() { return DownloadResult{DownloadStatus::Cancelled, {}, false}; }

  // The storage object of the file, asked of the file endpoint once per run
  // of the patch: a redirect may name a short-lived URL.
  std::string storageLocation(std::string& why) {
    // Later ranges of this run reuse the address. An empty return means failure with the reason in
    // why, and it ends the run, so a failed request is not repeated here.
    if (!location_.empty()) return location_;
    http::HttpRequest endpoint = getRequest(request_.base_url + request_.file.download_path, token_);
    endpoint.max_response_bytes = kRedirectBodyLimit;
    const http::HttpResult redirect = session_.transport().send(endpoint);
    const auto location = redirect.response && redirect.response->status == 302
                              ? http::findHeader(*redirect.response, "Location")
                              : std::nullopt;
    // The target comes from the server's answer, so it must pass the same URL check as the index
    // redirect before anything is requested from it.
    if (!location || !parseDownloadUrl(*location, request_.allow_http_localhost)) {
      why = "file endpoint did not redirect";
      return {};
    }
    location_ = *location;
    return location_;
  }

  DownloadSession& session_;
  DownloadTree& folders_;
  const FileDownloadRequest& request_;
  const std::wstring& installed_;
  const CancellationToken& token_;
  const ProgressCallback& progress_;
  PatchReport& report_;
  const KnownIndexes& known_;
  tree::ProvedTree* tree_ = nullptr;
  std::wstring place_;
  std::wstring folder_;
  std::string location_;
};

}  // namespace

// Takes two requests: the endpoint must answer 302, and the index is then read from the redirect
// target. On failure the result is empty and why holds the reason; a cancellation also comes back
// as a failure, so the caller checks the token first.
std::optional<FetchedChunkIndex> fetchChunkIndex(DownloadSession& session, const FileDownloadRequest& request,
                                                 const CancellationToken& token, std::string& why) noexcept {
  try {
    http::HttpRequest endpoint = getRequest(request.base_url + request.file.download_path + "/chunks", token);
    endpoint.max_response_bytes = kRedirectBodyLimit;
    const http::HttpResult redirect = session.transport().send(endpoint);
    if (!redirect.response || redirect.response->status != 302) {
      why = "no chunk index";
      return std::nullopt;
    }
    const auto location = http::findHeader(*redirect.response, "Location");
    if (!location || !parseDownloadUrl(*location, request.allow_http_localhost)) {
      why = "chunk index redirect target is not allowed";
      return std::nullopt;
    }
    http::HttpRequest object = getRequest(*location, token);
    // The cap grows out of the file's size but stays within what the transport accepts; an answer
    // beyond it ends as kTooLarge, which gets its own reason below.
    object.max_response_bytes =
        std::min<std::uint64_t>(chunkIndexByteCap(request.file.size_bytes), http::kMaxResponseLimit);
    http::HttpResult answer = session.transport().send(object);
    if (!answer.response || answer.response->status != 200) {
      why = answer.failure == http::HttpFailure::kTooLarge ? "chunk index is too large" : "chunk index not fetched";
      return std::nullopt;
    }
    ChunkIndexParse parsed = parseChunkIndex(answer.response->body);
    if (!parsed.ok) {
      why = "chunk index is invalid";
      return std::nullopt;
    }
    // A well-formed index may still describe other contents. Requiring the requested size and
    // digest here avoids copying and fetching chunks that could only fail the final comparison.
    if (parsed.index.file_size != request.file.size_bytes || parsed.index.file_sha256 != request.file.sha256) {
      why = "chunk index is for another file";
      return std::nullopt;
    }
    return FetchedChunkIndex{std::move(answer.response->body), std::move(parsed.index)};
  } catch (...) {
    why = "chunk index not fetched";
    return std::nullopt;
  }
}

DownloadResult downloadPatchedFile(DownloadSession& session, DownloadTree& folders, const FileDownloadRequest& request,
                                   const std::wstring& installed, const CancellationToken& token,
                                   const ProgressCallback& progress, PatchReport* report,
                                   const KnownIndexes& known) noexcept {
  PatchReport own;
  // The report is optional; a local one takes its place, so the code below can write to it without
  // testing for null.
  PatchReport& out = report ? *report : own;
  Fallback fallback;
  try {
    Patcher patcher(session, folders, request, installed, token, progress, out, known);
    // Completed, Cancelled and Failed all end the call here; only an empty result goes on to the
    // full download.
    if (auto result = patcher.run(fallback)) return *result;
    out.fallback = fallback.reason.empty() ? "patch failed" : fallback.reason;
    // Done before the full download, which would otherwise find the part under the same name. A
    // part that is not discarded is left for it.
    if (fallback.discard_part && patcher.tree()) (void)patcher.tree()->remove(patcher.place() + L".part");
  } catch (...) {
    out.fallback = "patch failed";
  }
  return downloadVerifiedFile(session, folders, request, token, progress);
}

}  // namespace kaldo::download
