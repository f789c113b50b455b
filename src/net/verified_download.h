#pragma once
// Verified, resumable download of one manifest file: the file endpoint's one
// 302 redirect to a storage object, an open-ended range request that
// continues "<destination>.part", a hard stop at the signed size, SHA-256
// taken while the bytes are written, and only then promotion to the
// destination: the partial file is renamed through the handle it was
// written (or hashed) with, inside the proved folder, and where it landed is
// checked. A transfer that breaks is tried again within the call (see
// DownloadTimeouts); a complete file with another digest is emptied and
// fetched once more from the start. The partial file is never deleted
// here, so a later call can resume what a failed or cancelled one kept.
//
// downloadVerifiedFile uses the network and the disk and blocks the calling
// (download worker) thread; the cancellation token may be set from any
// thread: it is read between reads, a watch closes the request under a
// call that blocks (which ends it on Windows), and cancel() ends a wait
// between two tries at once.

#include "net/download_rules.h"

namespace kaldo::download {

// Bounds of every wait of one request, in milliseconds. The launcher always
// uses the defaults; tests shorten them.
struct DownloadTimeouts {
  int resolve_ms = 5000;
  int connect_ms = 15000;
  int send_ms = 15000;
  int receive_ms = 30000;
  // A body that brings fewer than slow_body_bytes within a slow_body_ms
  // window fails ("download stream read failed"), keeping what came.
  int slow_body_ms = 20000;
  unsigned slow_body_bytes = 16384;
  // A transfer that breaks (a short body, a dropped or stalled connection,
  // a storage answer of 403, 404, 408, 429 or 5xx to a resume) tries again
  // from the partial file's length through a fresh redirect, after waiting
  // backoff_first_ms, doubled for each retry in a row without a new byte up
  // to backoff_max_ms, or the storage's Retry-After up to retry_after_max_ms.
  // It gives up after retry_attempts retries in a row without a new byte
  // (0: one try only), or rather than wait past retry_stall_ms without one.
  unsigned retry_attempts = 5;
  int retry_stall_ms = 60000;
  int backoff_first_ms = 1000;
  int backoff_max_ms = 16000;
  int retry_after_max_ms = 30000;
};

// Never throws. Completed, Cancelled, or Failed with one fixed English message.
// A destination that already holds the signed size and SHA-256 (staged by an
// earlier run) is kept without any request (Completed, resumed); one that
// does not is removed first ("staged file could not be replaced" when that
// fails). A session of its own for this one file (verified_download_win.h
// has the one shared by a run).
[[nodiscard]] DownloadResult downloadVerifiedFile(const FileDownloadRequest& request, const CancellationToken& token,
                                                  const ProgressCallback& progress,
                                                  const DownloadTimeouts& timeouts = {}) noexcept;

}  // namespace kaldo::download
